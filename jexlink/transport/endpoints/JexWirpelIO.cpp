// The Wirpel network endpoint: its addresses are recognised, but the platform carries no data for
// it.
#include "jexlink/transport/endpoints/JexWirpelIO.h"

#include <cstring>

JexWirpelIO::JexWirpelIO() {
    // Reports 'D' through GetAttr(kType), as the tests check; JexX25IO's constructor runs after
    // this one and overwrites both the type and the statistics name.
    type_ = 'D';
    stats_.name = "JexWirpelIO";
}

int JexWirpelIO::Unsupported(const char* location) { return Fail(UNSUPPORTED, location); }

// Skips the 2-byte header and stops at the first NUL or after kAddressSize - 2 bytes, so a buffer
// with no terminator is never read past its size.
JexString JexWirpelIO::strsockaddr(const char* address) {
    return JexString::FromBytes(address + 2,
                                static_cast<int>(strnlen(address + 2, kAddressSize - 2)));
}

int JexWirpelIO::Connect(const JexNetAddr&) { return Unsupported("JexWirpelIO::Connect"); }

int JexWirpelIO::CreateListener(const JexNetAddr&) {
    // The name changes before the refusal, so Statistics() reads "JexWirpelIO Listener" even
    // though no listener exists.
    stats_.name = "JexWirpelIO Listener";
    return Unsupported("JexWirpelIO::CreateListener");
}

int JexWirpelIO::GetData(char*, int, int& got, int) {
    // The count is cleared before failing, so a caller that reads it sees nothing delivered (the
    // test starts it at 3 and expects 0).
    got = 0;
    return Unsupported("JexWirpelIO::GetData");
}

int JexWirpelIO::GetData(JexBuffer&, const int) { return Unsupported("JexWirpelIO::GetData"); }
