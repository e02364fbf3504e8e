/*
 * Creates the "Invt" logger on its first use and moves strings in and out of the records' text.
 */
#include "brix/qel/inventory/ChangeText.h"

#include "brix/qel/common/BrixUtil.h"
#include "quillet/system/Logger.h"

namespace Brix::Inventory {

Quillet::Service::Logger* InvtLogger() {
    static Quillet::Service::Logger* logger = [] {
        Quillet::Service::Logger* made = nullptr;
        Quillet::Service::MakeModuleLogger(made, "Invt");
        return made;
    }();
    return logger;
}

void ChangeTextWriter::Glued(const std::string& text) {
    _out += std::to_string(text.size());
    _out += ' ';
    _out += text;
}

bool ChangeTextReader::String(std::string& out) {
    if (Failed()) return false;
    if (Brix::ReadString(_in, out)) return true;
    return Fail();
}

bool ChangeTextReader::AtEnd() {
    // Skipping the blanks is what raises eof: after one number read from "1 2" the 2 stops it, so
    // the text is not at its end.
    _in >> std::ws;
    return _in.eof();
}

}  // namespace Brix::Inventory
