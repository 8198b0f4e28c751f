#include "receive_queue.h"

#include <climits>

namespace wsock {

bool QueueCapped(int asked, int granted)
{
    if (asked < 1 || asked > INT_MAX / 2)
        return false;
    return granted < 2 * asked;
}

}  // namespace wsock
