// Linked into every test binary: its presence turns on the lock-order
// checking of KvxMutex, and makes a violation abort, whatever the build type.
extern "C" void QelTestBinaryChecksLockOrder() {}
