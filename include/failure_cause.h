#pragma once
// What ended a failed call, as a kind a front end can switch on, with the
// figures it concerns beside it. The reason's text says the same in the
// system's words; a front end never reads that text to tell one kind from
// another.

#include <chrono>
#include <cstdint>
#include <string>

enum class FailureCause {
    None,               // completed, or nothing more is known than the end
    PeerClosed,         // the peer closed the connection while a message was awaited
    PeerReset,          // the peer reset the connection (or it broke under a send)
    ConnectionFailed,   // a send, receive or poll on the connection failed otherwise (error)
    Silent,             // no byte either way for the wait (span: the wait)
    ChecksumPassWait,   // silent past the allowance for the peer's checksum pass
    HandshakeDeadline,  // the handshake was not over within its deadline
    BelowFloor,      // fewer bytes than the rate floor over a window (figure: bytes moved, span: the window)
    NotAMendlePeer,  // the peer's verdict is no mendle verdict
    VersionRefused,  // the versions differ
    SizeRefused,     // the sizes or the block size cannot be agreed on
    BadRequest,      // the peer asked for what the file does not hold
    ListTooLong,     // the list at this block size would be too long
    BlockMismatch,   // a received block does not match its checksum
    RootMismatch,    // the repaired copy's root is not the good copy's
    NoResources,     // a thread, memory or a descriptor could not be had
    CannotOpen,      // the file cannot be opened, measured or used (error)
    CannotConnect,   // no connection to the peer (error when one was given)
    CannotListen,    // the port cannot be listened on (error)
    ReadFailed,      // the file could not be read (error)
    WriteFailed,     // a write, sync or close of the file failed (error)
    Stopped,         // a stop was requested
    Other,           // a failure of another kind, told by the reason
};

struct FailureDetail {
    int error = 0;                      // errno, where the system gave one
    std::string peer;                   // "10.0.0.7:5198", where a peer is concerned
    std::chrono::milliseconds span{0};  // the wait, deadline or window that ran out
    int64_t figure = 0;                 // BelowFloor: the bytes moved in the window
    int64_t bound = 0;                  // BelowFloor: the floor in bytes a second
};
