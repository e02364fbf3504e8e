/* A stand-in crypto library that only reports a version. */
unsigned long OpenSSL_version_num(void) {
    return FAKE_VERSION;
}
