#pragma once
// The start-up log configuration: builds the default logger's output from the
// "log/" settings, hands the early log over, sets the levels and routes the
// support library's log into the loggers. Run once on the main thread before
// the modules start.

#include <string>

#include "quillet/system/SystemFactory.h"

namespace Quillet::Service {

class SettingSource;

struct LogSetupProduct {
    std::string name;
    std::string version;
    std::string build;
    // Writes the section header of log files and syslog; empty: no header.
    System::LogHeaderWriter writeHeader;
};

// Problems in the settings are collected and logged at warning; two leave
// the set-up with InvalidArgumentException: a "log/name" unfit as component
// name (with the new prefix) and an unknown "log/rolloverFailureAction".
void SetupLogging(const SettingSource& settings, const LogSetupProduct& product);

}  // namespace Quillet::Service
