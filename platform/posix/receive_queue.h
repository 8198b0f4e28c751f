// When a receive queue's size is worth forcing past the system's cap: the
// policy alone, so that it can be tested row by row. sockets.cpp asks the
// system; the probe never sees this.
#pragma once

namespace wsock {

// Whether the system capped a queue that SO_RCVBUF asked of asked bytes and
// that reads back as granted, so that SO_RCVBUFFORCE may give more. Linux
// doubles the size set, counting half as its own bookkeeping, so an uncapped
// queue reads back twice the size asked, or its floor for tiny sizes. A size
// below one, or too large to double, is never forced: the system's own
// answer to it stands.
bool QueueCapped(int asked, int granted);

}  // namespace wsock
