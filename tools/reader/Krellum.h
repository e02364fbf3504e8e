#pragma once

namespace Krellum {

// The whole program: arguments as main gets them, output on standard output,
// the exit status as the result. A function of its own so that the decoder can
// be driven in-process.
int Main(int argc, char** argv);

}  // namespace Krellum
