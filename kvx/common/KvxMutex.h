#pragma once
// The named lock of the agent modules: a counted mutex with a condition bound
// to it and optional profiling of wait and hold times. Not recursive.

#include <cstdint>
#include <string>

#include "quillet/system/Condition.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

class KvxMutex : public Quillet::ObjectImpl {
  public:
    // The rank is accepted for the callers' documentation and not used.
    KvxMutex(const char* name, int rank);
    KvxMutex(const std::string& name, int rank);

    void Lock();
    void Unlock();
    // The caller holds the mutex. 0 waits without limit; otherwise false when
    // ms milliseconds ran out. Spurious wake-ups are possible.
    bool Wait(int64_t ms);
    void Notify();
    void NotifyAll();
    bool IsLockedByCurrentThread() const;
    const std::string& GetName() const { return _name; }

    class Locker {
      public:
        explicit Locker(KvxMutex* mutex) : _mutex(mutex) { _mutex->Lock(); }
        explicit Locker(KvxMutex& mutex) : Locker(&mutex) {}
        Locker(const Locker&) = delete;
        Locker& operator=(const Locker&) = delete;
        ~Locker() { _mutex->Unlock(); }

      private:
        KvxMutex* _mutex;
    };

    // Start-up hook: the "KvxMutex" logger and the threshold setting.
    static void Init();
    static void SetProfiling(bool on);
    static bool IsProfiling();
    static void SetThresholdMs(int32_t ms);
    static int32_t GetThresholdMs();
    // The counter name: cut at the last '#', else at a last '-' followed by
    // digits only.
    static std::string GetStatsName(const std::string& name);

  private:
    ~KvxMutex() override = default;
    void PushHeld();
    void PopHeld();
    void AddCounters(int64_t ms, const char* suffix);

    std::string _name;
    std::string _statsName;
    Quillet::Ref<Quillet::System::WaitableObjectImpl> _lock;
};
