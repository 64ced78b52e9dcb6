// JexEmail: the library's mail message, delivered locally by SMTP or remotely over a session.
#pragma once

#include <cstdio>

#include "jexlink/core/JexException.h"
#include "jexlink/core/JexFieldedString.h"
#include "jexlink/core/JexLogger.h"
#include "jexlink/core/JexString.h"

class JexSession;

#define JEXEMAIL_TEXTS(JEX_TEXT)                                                        \
    JEX_TEXT(0, OK, "Mail sent to <%1$s>")                                              \
    JEX_TEXT(1, BADATTR, "Attribute '%1$s' contains a bad value")                       \
    JEX_TEXT(2, CANTFORWARD, "Forwarding mail thru JEXlink is disabled at system %1$s") \
    JEX_TEXT(3, CONNECT_FAIL, "Connection to server failed")                            \
    JEX_TEXT(4, CORRUPT_MESSAGE, "Received message is corrupted")                       \
    JEX_TEXT(5, FAILURE, "Failed delivering to one or more recipients")                 \
    JEX_TEXT(6, GETMSGERR, "Error reading response from server")                        \
    JEX_TEXT(7, HANDLER_ERROR, "Mail handler rejected message")                         \
    JEX_TEXT(8, NOATTR, "Attribute '%1$s' has no value")                                \
    JEX_TEXT(9, NOPARAM, "No value found for configuration parameter %1$s")             \
    JEX_TEXT(10, NOTHING_TO_SEND, "There is nothing to be sent")                        \
    JEX_TEXT(11, OPENFAIL, "Error opening file <%1$s>")                                 \
    JEX_TEXT(12, PROTOCOL_ERROR, "Protocol Error")                                      \
    JEX_TEXT(13, PUTMSGERR, "Error sending message to server")                          \
    JEX_TEXT(14, REMOTE_SEND_FAIL, "Unable to send remote message to <%1$s>")           \
    JEX_TEXT(15, UNABLE_TO_SAVE, "Unable to save to file <%1$s>")                       \
    JEX_TEXT(16, UNAVAILABLE, "The JEXlink Mail application is not available")          \
    JEX_TEXT(17, X, "-------------------------------------")                            \
    JEX_TEXT(4097, EVT_SENDING_LOCAL, "Sending local mail to %1$s")                     \
    JEX_TEXT(4098, EVT_SENDING_REMOTE, "Sending remote mail to %1$s")

// One mail message: header fields, body lines and the sender derived from
// the local configuration, delivered by Send to every destination of DstAddr
// and CC (e-mail locator texts separated by ";"). A destination of Local
// scope, or whose access id is one of this system's domains, goes to the
// SMTP mailer (Send_Local); any other to the application "Jex_Mail" of its
// node over a session (Send_Remote). The first destination's result
// replaces the object's error; later ones are appended to its cause chain.
// A sender class (jexlink-flash, -info, -biz, -survey) is delivered as a
// copy to the class's configured list; that copy does not substitute again:
// a class met in it is refused as an address, with a line on standard error.
//
// Waits: a delivery ends within "Mail.LocalTimeout" seconds (300 by
// default). The SMTP dialogue is bounded as a whole; a remote delivery has
// one deadline that every wait of it ends by (the connect with its PROGRESS
// answers, the handshake, each line's write, the completion's
// acknowledgement, the status reply, the closing exchange), which nothing
// the peer sends moves; past it, the delivery fails with the time-out and
// the setting as its cause.
//
// The constructor runs the local authorization check; a refused mail is
// never delivered: Send records FAILURE over "AUTHFAIL" and returns 5.
// Errors are only recorded until a caller clears the suppress flag or
// registers a handler. One object serves one thread.
class JexEmail : public JexException {
public:
    enum : int { JEXEMAIL_TEXTS(JEX_TEXT_CODE) };
    static const JexTextRow kTextTable[];
    static constexpr const char* kApplication = "Jex_Mail";

    explicit JexEmail(int secondary = 0);
    ~JexEmail() override;

    void get_trace_flags();
    int AddLine(const char* line);
    int AddFile(const char* path);
    int EraseLine();
    int Is_Us(const char* acid);
    void Apply_Defaults();
    // 0, 5 (a destination failed, or the lines could not be kept or joined
    // whole for want of memory: nothing sent then, ENOMEM beneath FAILURE),
    // 8 (a field missing or bad; nothing sent) or 10 (nothing to send). No
    // exception leaves Send.
    int Send();
    int Send_One(const char* address);
    // One delivery. Called by itself (not by Send), it is a completed send
    // of one destination: it clears AnythingToSend, so that the destructor
    // does not send again; a failure becomes the object's own error (the
    // delivery's first entry, e.g. REMOTE_SEND_FAIL with its causes) and
    // the history record's Exit-Status; the outcome is raised. A mail the
    // local authorization refused is not delivered, as with Send.
    int Send_Local(const char* address);
    int Send_Remote(const char* address);
    static JexString trim(const char* text);
    void Dump();

    // The route-map path and the key-file directory that remote delivery
    // uses, as the latest constructor found them.
    static JexString RouteMapPath();
    static JexString KeyDirectory();

    JexString DstAddr{""};
    JexString Subject{""};
    JexString SrcPers{""};
    JexString SrcAcid{""};
    JexString SrcNode{""};
    JexString ReplyTo{""};
    JexString CC{""};
    int AtchSig = 1;
    int Compress = 1;
    int Encrypt = 0;
    JexString Sender{"-- not yet formed --"};
    int TraceAdding = 0;
    int TraceHeader = 0;
    int TraceBody = 0;
    int TraceD = 0;
    int TraceLocal = 0;
    int TraceRemote = 0;
    int SendCount = 0;
    int AllOk = 1;
    int LastFailed = 0;
    int AnythingToSend = 0;
    JexFieldedString Body{'\n'};
    int LineCount = 0;
    JexLogger History;
    JexString PfmNode{""};
    JexString LocUserName{""};
    JexFieldedString LocDomList{','};
    JexFieldedString LocNodList{','};
    int SecondaryInvoke = 0;
    int ForwardsAllowed = 0;
    // 1 when the local authorization check refused the mail.
    int AuthRefused = 0;

private:
    // Records BADATTR for a field holding a line break; true when clean.
    bool FieldsClean(const JexFieldedString& destinations);
    // Appends the lines of a file, in pieces of at most `piece` bytes.
    int AppendFile(const char* path, int piece, bool asAddLine);
    // Appends one line; one that finds no memory marks the lines lost.
    void PutLine(const char* text);
    // Send without its guard against exceptions.
    int SendAll();
    // The deliveries themselves, as Send calls them for each destination.
    int DeliverLocal(const char* address);
    int DeliverRemote(const char* address);
    // A mail the local authorization refused: FAILURE over AUTHFAIL,
    // nothing delivered.
    int RefuseUnauthorized();
    // A delivery called by itself, as a completed send of one destination.
    int SendAlone(int (JexEmail::*deliver)(const char*), const char* address);
    // FAILURE with ENOMEM beneath it.
    int NoMemory();
    // Announces a delivery with its event, keeping earlier results.
    void Announce(int event, const char* context, const char* address);
    // Records a delivery's success: replaces the error for the first
    // destination, appends it for later ones.
    void RecordSuccess(const char* context, const char* address);
    // A remote delivery of a forwarded mail where forwarding is off: the
    // refusal recorded (CANTFORWARD).
    int RefuseForward();
    // A sender class met in a substituted copy: refused as an address
    // (BADATTR), so that lists leading back to a class cannot recurse.
    int RefuseClass(const char* address);
    // The session of a remote delivery as this mail asks for it, its
    // handshake's waits bounded by `timeout` seconds.
    void SetUpRemoteSession(JexSession& session, int timeout);
    // A remote delivery's failure at `step`: recorded (REMOTE_SEND_FAIL,
    // then the step's code with `cause`), the history record filled from
    // the session when `record` says so, the session ended; `result`.
    // `side`, when set, is appended last: whether the failure fell before
    // the completion message was sent whole (the server does not hold the
    // mail) or after it (the server may hold it).
    struct RemoteStep {
        const char* step;
        int code;
        const char* context;
        bool record = false;
        const char* side = nullptr;
    };
    int FailRemote(JexSession& session, const char* address, const RemoteStep& step,
                   JexException* cause, int result);
    // The server's answer to a remote delivery, as the delivery's result.
    int TakeRemoteReply(JexSession& session, const char* address, const JexBuffer& replyBytes);
    void DumpHeader();
    void DumpBody();

    // Set on a copy whose lines already carry the via line.
    int viaAdded_ = 0;
    // Set on a copy made by substituting a sender class.
    int substituted_ = 0;
    // A line found no memory: the mail is never sent without it.
    bool linesLost_ = false;
    // Set while Send delivers to its destinations.
    bool sending_ = false;
};
