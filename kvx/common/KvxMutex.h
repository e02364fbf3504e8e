#pragma once
// The named lock of the agent modules: a counted mutex with a condition bound
// to it and optional profiling of wait and hold times. Not recursive.
//
// A rank above 0 places the lock in a lock order: a thread may take a ranked
// lock only while every ranked lock it holds has a lower rank. With rank
// checking on (the default of debug builds and of every test binary, whatever
// its build type) a lock taken against that order is logged with both names;
// when violations are fatal (the same default) the process then aborts.
// Rank 0 locks are outside the order and never checked.

#include <cstdint>
#include <string>
#include <vector>

#include "quillet/system/Condition.h"
#include "quillet/system/Object.h"
#include "quillet/system/Ref.h"

class KvxMutex : public Quillet::ObjectImpl {
  public:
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
    int GetRank() const { return _rank; }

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
    static void SetRankChecking(bool on);
    static bool IsRankChecking();
    static void SetRankViolationFatal(bool on);
    static bool IsRankViolationFatal();
    // The ranked locks the calling thread holds, in the order taken, replaced
    // by held: a scheduler that switches several runs on one thread keeps
    // each run's own while the others run.
    using RankedHeld = std::vector<const KvxMutex*>;
    static RankedHeld ExchangeRankedHeld(RankedHeld held);
    // A thread that switches several runs (a simulation's) learns of each
    // lock it takes while it holds it already, by the same run or by another
    // one parked: no run of the thread can free it. The hook, this thread's
    // own (null: none), need not return; if it does, the lock waits.
    using HeldByThisThreadHook = void (*)(const KvxMutex&);
    static HeldByThisThreadHook ExchangeHeldByThisThreadHook(HeldByThisThreadHook hook);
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
    void CheckRank();
    void ForgetRank();

    std::string _name;
    int _rank = 0;
    std::string _statsName;
    Quillet::Ref<Quillet::System::WaitableObjectImpl> _lock;
};
