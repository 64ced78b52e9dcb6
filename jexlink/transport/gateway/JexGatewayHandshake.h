// The working data of a gateway's answering handshake, for the files of the handshake.
#pragma once

#include <string>

#include "jexlink/core/JexNetMsg.h"
#include "jexlink/core/JexString.h"
#include "jexlink/transport/gateway/JexGateway.h"
#include "jexlink/transport/gateway/JexGatewayListener.h"

// The working data of one handshake.
struct JexGateway::Handshake {
    int waitStatus;
    JexNetMsg request;       // the CONNECT as received, updated before it goes onward
    JexNetMsg answer;        // this node's reply
    JexNetMsg onward;        // the next gateway's reply
    JexString receivedPath;  // the caller's path text
    bool legInPath = false;  // path's last entry holds an onward leg (Gconnwait)
    JexFieldedString key{'/'};
    JexString requested;
    JexString address;  // routeEntry.address as the answers name it
    int entryTried = 0;
    int mapStatus = 0;
    int readStatus = 0;          // of the CONNECT
    int sideFailed[2] = {0, 0};  // a send or read on the side failed
    bool callerGone = false;     // the caller left while the onward connect ran
    int legStatus = 0;           // of the onward connect
    // The one deadline of the onward step, from the first onward connect
    // to the HIT passed back: nothing the next gateways send moves it.
    Deadline onwardBy = kNoDeadline;
    bool timedOut = false;  // a wait of the onward step ended at onwardBy
    int progress = 0;       // PROGRESS records of next gateways passed back
    // The leg bound of the leg in hand, until the next gateway's first
    // answer; kNoDeadline without one.
    Deadline legBy = kNoDeadline;
    // The place the step holds among those waiting on its next gateway.
    JexGatewayListener* placeOf = nullptr;
    std::string placeHop;
    // Legs that failed before their first answer, and those of them that
    // the listener's onward bounds refused: a NOPATH of such refusals alone
    // is held back from the caller a while.
    int legsFailed = 0;
    int legsRefused = 0;

    Handshake() = default;
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;
    ~Handshake() { ReleasePlace(); }
    bool placeAnswered = false;  // the next gateway of the place has answered

    void ReleasePlace() {
        if (placeOf) placeOf->ReleaseOnwardPlace(placeHop);
        placeOf = nullptr;
        placeAnswered = false;
    }
    // The next gateway's first answer on this leg: it is one that answers.
    void NoteAnswer() {
        if (!placeOf || placeAnswered) return;
        placeAnswered = true;
        placeOf->OnwardAnswered(placeHop);
    }
};
