#pragma once
// The service logger "QEL", which the service object, the event manager and
// the state dump write to.

namespace Quillet::Service {
class Logger;
}

Quillet::Service::Logger* QelServiceLogger();
