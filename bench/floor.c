/* floor: the least a server can do per request on this kernel, as a reference row
 * for bench/compare.sh. One thread and epoll; it reads what arrives, counts the
 * request heads in it (each ends in an empty line) and sends one prepared reply per
 * head: no parsing, no lookup, no header built. The reply is the file given, taken
 * whole (compare.sh saves one of qkserv's own replies, so the bytes on the wire
 * match).
 *
 *   floor PORT REPLY-FILE
 *   floor PORT HEAD-FILE BODY-FILE...
 *
 * In the second form each reply is the head, sent marked as followed by more, and
 * then the next body file in turn by sendfile, from descriptors opened at the start:
 * the least a server can do to send a file.
 *
 * Listens on 127.0.0.1:PORT until killed. */
#define _GNU_SOURCE /* accept4 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kMaxEvents = 64, kReadSize = 16384 };

struct conn {
  int fd;
  int matched;    /* bytes of "\r\n\r\n" matched at the end of what was read */
  char *out;      /* replies waiting to go out */
  size_t outLen, outCap, outOff;
  /* With body files: replies not begun, and where the one going out stands. */
  size_t pending;
  int sending;      /* a reply has begun */
  size_t headOff;   /* bytes of its head sent */
  int bodyFd;
  off_t bodyOff, bodyEnd;
};

static char *reply;
static size_t replyLen;
static int *bodyFds;
static off_t *bodySizes;
static size_t bodies, nextBody;

/* Sends buf[*off, len) as far as the socket takes it, moving *off on: 0 when all
 * went, 1 when the socket is full, -1 when the connection failed. */
static int sendBytes(int fd, const char *buf, size_t len, size_t *off, int flags) {
  while (*off < len) {
    ssize_t n = send(fd, buf + *off, len - *off, MSG_NOSIGNAL | flags);
    if (n > 0) {
      *off += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return 1;
    return -1;
  }
  return 0;
}

/* Sends the pending file replies as far as the socket takes them: 0 when all went,
 * 1 when the socket is full, -1 when the connection failed. */
static int flushFiles(struct conn *c) {
  for (;;) {
    if (!c->sending) {
      if (c->pending == 0) return 0;
      c->pending--;
      c->sending = 1;
      c->headOff = 0;
      c->bodyFd = bodyFds[nextBody];
      c->bodyOff = 0;
      c->bodyEnd = bodySizes[nextBody];
      nextBody = (nextBody + 1) % bodies;
    }
    int r = sendBytes(c->fd, reply, replyLen, &c->headOff, MSG_MORE);
    if (r != 0) return r;
    while (c->bodyOff < c->bodyEnd) {
      ssize_t n = sendfile(c->fd, c->bodyFd, &c->bodyOff, (size_t)(c->bodyEnd - c->bodyOff));
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return 1;
      return -1;
    }
    c->sending = 0;
  }
}

static int flush(struct conn *c) {
  if (bodies > 0) return flushFiles(c);
  int r = sendBytes(c->fd, c->out, c->outLen, &c->outOff, 0);
  if (r == 0) c->outLen = c->outOff = 0;
  return r;
}

static void queueReplies(struct conn *c, size_t heads) {
  if (bodies > 0) {
    c->pending += heads;
    return;
  }
  size_t need = c->outLen + heads * replyLen;
  if (need > c->outCap) {
    c->outCap = need * 2;
    c->out = realloc(c->out, c->outCap);
    if (c->out == NULL) abort();
  }
  for (size_t i = 0; i < heads; i++) {
    memcpy(c->out + c->outLen, reply, replyLen);
    c->outLen += replyLen;
  }
}

static void closeConn(int ep, struct conn *c) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  free(c->out);
  free(c);
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: floor PORT REPLY-FILE | floor PORT HEAD-FILE BODY-FILE...\n");
    return 2;
  }
  FILE *f = fopen(argv[2], "rb");
  if (f == NULL) {
    perror(argv[2]);
    return 1;
  }
  fseek(f, 0, SEEK_END);
  replyLen = (size_t)ftell(f);
  rewind(f);
  reply = malloc(replyLen ? replyLen : 1);
  if (reply == NULL || fread(reply, 1, replyLen, f) != replyLen) {
    fprintf(stderr, "floor: cannot read %s\n", argv[2]);
    return 1;
  }
  fclose(f);
  signal(SIGPIPE, SIG_IGN); /* sendfile has no MSG_NOSIGNAL */
  bodies = (size_t)(argc - 3);
  bodyFds = calloc(bodies + 1, sizeof *bodyFds);
  bodySizes = calloc(bodies + 1, sizeof *bodySizes);
  if (bodyFds == NULL || bodySizes == NULL) abort();
  for (size_t i = 0; i < bodies; i++) {
    struct stat st;
    bodyFds[i] = open(argv[3 + i], O_RDONLY | O_CLOEXEC);
    if (bodyFds[i] < 0 || fstat(bodyFds[i], &st) != 0) {
      perror(argv[3 + i]);
      return 1;
    }
    bodySizes[i] = st.st_size;
  }

  int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)atoi(argv[1]));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, (struct sockaddr *)&a, sizeof a) != 0 || listen(ls, 1024) != 0) {
    perror("floor: listen");
    return 1;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);

  struct epoll_event events[kMaxEvents];
  static char buf[kReadSize];
  for (;;) {
    int n = epoll_wait(ep, events, kMaxEvents, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    for (int i = 0; i < n; i++) {
      struct conn *c = events[i].data.ptr;
      if (c == NULL) {
        int fd;
        while ((fd = accept4(ls, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          struct conn *nc = calloc(1, sizeof *nc);
          if (nc == NULL) abort();
          nc->fd = fd;
          struct epoll_event cev = {.events = EPOLLIN, .data.ptr = nc};
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        }
        continue;
      }
      if (events[i].events & EPOLLOUT) {
        int r = flush(c);
        if (r < 0) {
          closeConn(ep, c);
          continue;
        }
        if (r == 0) {
          struct epoll_event cev = {.events = EPOLLIN, .data.ptr = c};
          epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &cev);
        }
        continue;
      }
      size_t heads = 0;
      int closed = 0;
      for (;;) {
        ssize_t got = recv(c->fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        if (got <= 0) {
          closed = 1;
          break;
        }
        static const char kEnd[] = "\r\n\r\n";
        for (ssize_t k = 0; k < got; k++) {
          if (buf[k] == kEnd[c->matched]) {
            if (++c->matched == 4) {
              heads++;
              c->matched = 0;
            }
          } else {
            c->matched = buf[k] == '\r' ? 1 : 0;
          }
        }
        if (got < (ssize_t)sizeof buf) break;
      }
      if (heads > 0) {
        queueReplies(c, heads);
        int r = flush(c);
        if (r < 0) closed = 1;
        if (r > 0) {
          struct epoll_event cev = {.events = EPOLLOUT, .data.ptr = c};
          epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &cev);
        }
      }
      if (closed) closeConn(ep, c);
    }
  }
}
