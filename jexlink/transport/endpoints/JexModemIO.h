// The modem byte-stream endpoint over the modem client.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "jexlink/core/JexBuffer.h"
#include "jexlink/transport/JexNetIO.h"
#include "jexlink/transport/endpoints/JexModemClient.h"

// The endpoint of address type 'M'. It has no handle of its own: it cuts
// outgoing bytes into messages of at most the IO size for the modem client,
// and reassembles received messages into exactly the byte counts its
// callers ask for, keeping the rest for the next read. Only the dialling
// side (Connect) and a started server's answering side (Listen) exist.
// The client's failures are recorded on the client (its suppress flag is
// set) and reported by the endpoint with the client as the cause.
//
// A read ends at one deadline, however many messages come before it: the
// read deadline its owner set (SetReadDeadline), and with wait mode 1 the
// transport's attribute 9 in seconds from the read's start, whichever
// comes first. Each message is waited for only as long as is left; past
// the deadline the read fails (MODEMERR when the client's wait ran out,
// TIMEOUT when the messages kept coming). The client serves one thread:
// a Disconnect from another thread during such a read only marks the
// connection given up, and the reading thread, which ends by the deadline,
// disconnects the client.
class JexModemIO : public JexNetIO {
public:
    JexModemIO();
    ~JexModemIO() override;

    JexString strsockaddr(const char* address) override;
    int Accept(JexNetIO& peer) override;
    int Connect(const JexNetAddr& address) override;
    int CreateListener(const JexNetAddr& address) override;
    int Disconnect() override;
    int GetData(char* p, int n, int& got, int wait) override;
    int GetData(JexBuffer& b, const int n) override;
    int Listen() override;
    int PutData(const char* p, int n, int ignored) override;

    JexModemClient* Client() const { return client_.get(); }
    // Bytes received and not yet read.
    int PendingBytes() const;

private:
    // The client failed to build: CONNECTERR with the client as cause.
    int Unusable();
    // Raises code with a location and the client as cause.
    int FailClient(int code, const char* location, const char* text = nullptr);
    bool ClientOk() const { return client_ && client_->Code() == 0; }

    // Reads bytes into p until n have come or the deadline passed.
    int ReadUntil(char* p, int n, int& got, ReadDeadline end);
    // The client's Disconnect, with its failure raised.
    int DisconnectClient();

    std::unique_ptr<JexModemClient> client_;
    std::deque<std::unique_ptr<JexBuffer>> pending_;
    bool usable_ = false;
    // Guards what follows, and the client during a Disconnect.
    std::mutex readLock_;
    bool boundedRead_ = false;  // a read with a deadline runs
    bool givenUp_ = false;      // a Disconnect came while it ran
};
