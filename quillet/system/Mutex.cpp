/*
 * Pairs a pthread mutex with the id of the thread holding it, and builds the counted lock objects
 * on top. The holder is stored after locking and cleared before unlocking, and a thread compares
 * it only with its own id, so relaxed ordering is enough. LockableObjectImpl gets its lock from
 * the system factory, a fresh one for each copy.
 */
#include "quillet/system/Mutex.h"

#include <errno.h>

#include "quillet/system/Exception.h"
#include "quillet/system/SystemFactory.h"

namespace Quillet::System {

void Mutex::Init() {
    _owner.store(0, std::memory_order_relaxed);
    int rc = pthread_mutex_init(&_mutex, nullptr);
    if (rc != 0) throw SystemException(rc);
}

void Mutex::InitSpinning() {
    _owner.store(0, std::memory_order_relaxed);
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc == 0) {
        rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        if (rc == 0) rc = pthread_mutex_init(&_mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    if (rc != 0) throw SystemException(rc);
}

void Mutex::Lock() {
    pthread_mutex_lock(&_mutex);
    _owner.store(pthread_self(), std::memory_order_relaxed);
}

void Mutex::Unlock() {
    _owner.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&_mutex);
}

void Mutex::Destroy() { pthread_mutex_destroy(&_mutex); }

int Mutex::WaitOn(pthread_cond_t* cond, const timespec* deadline) {
    // The holder is cleared while the mutex is still held. Once the wait has released it, another
    // thread may lock and store its own id, which a later clear would wipe out.
    pthread_t self = _owner.exchange(0, std::memory_order_relaxed);
    int rc = deadline ? pthread_cond_timedwait(cond, &_mutex, deadline)
                      : pthread_cond_wait(cond, &_mutex);
    _owner.store(self, std::memory_order_relaxed);
    return rc;
}

MutexImpl::MutexImpl() { _mutex.Init(); }

MutexImpl::~MutexImpl() { _mutex.Destroy(); }

LockableObjectImpl::LockableObjectImpl() { GetSystemFactory()->CreateMutex(_lock); }

LockableObjectImpl::LockableObjectImpl(const LockableObjectImpl& other)
    : Object(), LockableObject(), ObjectImpl(other) {
    GetSystemFactory()->CreateMutex(_lock);
}

LockableObjectImpl::~LockableObjectImpl() = default;

}  // namespace Quillet::System
