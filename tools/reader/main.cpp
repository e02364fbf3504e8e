/*
 * Hands the arguments to Krellum::Main and returns its exit status.
 */
#include "tools/reader/Krellum.h"

int main(int argc, char** argv) { return Krellum::Main(argc, argv); }
