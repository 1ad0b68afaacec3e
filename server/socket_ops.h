// The socket operations of the transport that the networking library does not
// offer: sending without waiting (marked as followed by more bytes), sending a
// region of an open file, holding partly filled segments back, peeking at the
// first bytes, telling whether the peer has shut down its side, and how many
// cores the process may use. Platform code behind task-level functions; each
// acts on one connection's socket and is called from its coroutine only.
#pragma once

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/file.h"
#include "server/io_types.h"

namespace qk::http {

// One send of up to size bytes without waiting for room, retried when
// interrupted: the count sent (> 0), or 0 when the socket is full (ec clear) or
// the connection failed (ec set). With more, the bytes are marked as followed by
// more, so that they and what follows leave in full segments (the socket has
// TCP_NODELAY). A peer that went away is an error, never a signal.
size_t sendSome(TcpSocket& s, const char* data, size_t size, bool more,
                boost::system::error_code& ec);

enum class SendState { finished, blocked, failed };

// Sends file bytes [offset, offset + length) until they are all sent or the
// socket is full, adding what went to sent; failed when the peer went away or
// the file no longer holds the announced bytes. Zero-copy where the system
// offers it.
SendState sendFileRegion(TcpSocket& s, const FileHandle* file, uint64_t offset, uint64_t length,
                         uint64_t& sent);

// Holds partly filled segments back until uncorked (a no-op where the system
// has no such switch).
void setCork(TcpSocket& s, bool on);

// Sends at once the bytes that a send marked as followed by more still holds
// back (a no-op where the mark holds nothing back).
void pushPending(TcpSocket& s);

// Copies up to size of the bytes waiting on the socket without taking them:
// the count (0 when the peer closed or the connection failed).
size_t peekBytes(TcpSocket& s, char* buf, size_t size);

// True when the peer has shut down its side: the bytes it sent may still be
// waiting, so a peek alone never tells. Never waits.
bool peerHasClosed(TcpSocket& s);

// The number of cores the process may run on (its CPU affinity), at least 1.
unsigned usableCores();

// The concurrency hint of a serving thread's event loop, which that thread alone
// runs. On Linux nothing else touches the loop or its sockets, so the hint turns
// its locks off; on Windows the library runs a helper thread of its own for some
// waits, and the first thread hands accepted sockets to the others' loops, so
// locking stays.
int eventLoopConcurrency();

// Makes copy (closed, in its own event loop) a second acceptor of the listening
// socket, so that every serving thread accepts its own connections; false where
// a socket belongs to one event loop only (Windows' completion ports), and then
// the first thread accepts for all of them. ec tells why a copy failed.
bool listenAlsoOn(TcpAcceptor& listening, TcpAcceptor& copy, boost::system::error_code& ec);

// Lets the listening socket take its port again at once after a restart, while
// connections of the previous run linger, but never share a port that another
// listener holds (Windows' SO_REUSEADDR would allow that, so there the port is
// taken exclusively instead).
void setPortRebind(TcpAcceptor& a, boost::system::error_code& ec);

// The text of a socket error as our messages give it (the system's words, first
// letter lower-cased).
std::string socketErrorText(const boost::system::error_code& ec);

}  // namespace qk::http
