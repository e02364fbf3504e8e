#pragma once
// The process's composition root: the one function that starts the core
// layers, in one written order. The agent, the stand-in host service, the
// common start-up of the shared server code and the test environments that
// run as a process all start through it; a layer that only tests register is
// a layer the program lacks.
//
// Before the call the program registers its types (the generated modules or
// a test module) and initialises the type system; nothing below needs them.
// Then, each step needing only those before it:
//  1. The socket creators (TCP and local) in the system factory, before
//     anything connects or listens: HTTP clients and plug-ins make their
//     sockets through the factory.
//  2. HTTP/2 sessions on every HTTP service, not only on the SOAP one.
//  3. The session layer's hooks into the App, which its Init needs to create
//     the session pool and to start impersonation and the stack tracer.
//  4. The App's one post-initialisation hook, so that it runs at the end of
//     the App's Init (before the plug-ins), once the pool exists:
//     a. the stream time-out ticker on an asio timer of the App pool's I/O
//        threads, so that time-outs fire while handlers hold every worker;
//     b. the managed-object reference table: it reads its fake-GUID setting
//        from the configuration and sweeps on the App's thread pool.
//  5. The App: product identity, configuration file, logging, thread pool,
//     session pool, impersonation, then the plug-ins.
//
// Once, on the main thread, before any other thread exists. The threading
// model of the layers it starts is in THREADING.md beside this file.

#include <string>

#include "quillet/main/service/App.h"

namespace Ostik {

// A configuration that does not load (the XML parse exception), a wrongly
// typed setting or a configured feature whose layer refuses to start reach
// the caller; the App then stays published but not initialised. defaults
// (may be null) is the configuration's defaults tree.
void StartCoreLayers(const Quillet::Service::ProductInfo& product,
                     const std::string& configPath,
                     Quillet::Service::Config* defaults = nullptr);

}  // namespace Ostik
