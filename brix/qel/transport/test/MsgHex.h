#pragma once
// Test helpers: whole messages to and from the hex text that the python
// codec (tests/peers/qelwire.py) prints and reads.

#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "brix/qel/transport/MsgLib.h"
#include "quillet/crypto/test/OpensslTool.h"
#include "quillet/system/Ref.h"

namespace QelTest {

inline std::string Hex(const MsgLib::Msg& msg) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint32_t i = 0; i < msg.GetLength(); ++i) {
        unsigned char c = static_cast<unsigned char>(msg.GetCursor()[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline Quillet::Ref<MsgLib::Msg> FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    MsgLib::MsgHdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    Quillet::Ref<MsgLib::Msg> msg(new MsgLib::Msg(header.length - 8, header.type));
    std::memcpy(msg->GetPayload(), bytes.data() + 8, header.length - 8);
    return msg;
}

// The "<case> <hex>" lines that the codec prints in one of its modes.
inline std::map<std::string, std::string> PeerCases(const std::string& peer,
                                                    const std::string& mode) {
    std::map<std::string, std::string> cases;
    std::istringstream lines(Shell("python3 " + peer + " " + mode));
    std::string name, hex;
    while (lines >> name >> hex) cases[name] = hex;
    return cases;
}

}  // namespace QelTest
