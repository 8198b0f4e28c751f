#include "probe.h"

// The probe takes no arguments and reads no settings.
int main()
{
    return RunProbe();
}
