// The probe's cycle with only its waits: 100 ms, then three times 1000 ms.
// What is left of the probe's idle cost once the calls are taken away.
#include <ctime>

namespace {

void Wait(long milliseconds)
{
    timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0) {
    }
}

}  // namespace

int main()
{
    for (;;) {
        Wait(100);
        Wait(1000);
        Wait(1000);
        Wait(1000);
    }
}
