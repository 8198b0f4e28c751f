// The console on POSIX systems: the controlling terminal, written to
// directly so that redirecting standard output captures nothing, and
// watched for a key press that is never taken.
#include "modes.h"
#include "wsock.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using wsock::KeyModeOf;
using wsock::SameModes;

constexpr int kNotOpened = -2;
constexpr int kUnavailable = -1;

int screen = kNotOpened;
int keyboard = kNotOpened;

int OpenTerminal(int flags)
{
    int fd = open("/dev/tty", flags | O_NOCTTY | O_CLOEXEC);
    return fd < 0 ? kUnavailable : fd;
}

bool WriteAll(int fd, const char* bytes, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The key mode holds while the probe is the terminal's foreground job, and
// the user's modes hold while it is stopped, in the background or ended, as
// with any full-screen program. The shell may put its own modes back while
// the probe is stopped, and the user may change them, so they are read
// afresh each time the probe comes to the foreground.
termios userModes;
termios keyModes;
volatile sig_atomic_t keyModeSet = 0;
// Whether the probe is the foreground job, as it last found. A job goes to
// the background only by being stopped, and the continue that follows says
// so; a job may come to the foreground with no signal at all (bash's fg of a
// running job). So only a probe in the background asks at every checkpoint.
volatile sig_atomic_t foreground = 0;

bool InForeground()
{
    return tcgetpgrp(keyboard) == getpgrp();
}

// Every change of modes runs with the watched signals blocked, SIGTTOU
// among them: a change from the background would otherwise stop the probe,
// and the foreground test comes right before each change. Safe in a signal
// handler.
void HoldKeyMode()
{
    // Cleared first: the C library may fill only the kernel's part.
    termios now = {};
    if (!InForeground() || tcgetattr(keyboard, &now) != 0)
        return;
    // Modes that are not the key mode are the user's.
    if (!keyModeSet || !SameModes(now, keyModes)) {
        userModes = now;
        keyModes = KeyModeOf(now);
    }
    if (tcsetattr(keyboard, TCSANOW, &keyModes) == 0)
        keyModeSet = 1;
}

// The user's modes go back where the terminal's modes are the probe's: in
// the foreground, and in the background where its own key mode is still
// there. That is the case after a stop the probe never saw (SIGSTOP, which
// no handler sees) and a bg: bash and zsh put their own modes back when a
// job stops, dash does not. With SIGTTOU blocked the kernel lets a
// background job set them; modes that anyone else set are left alone.
void PutBackUserModes()
{
    if (!keyModeSet)
        return;
    keyModeSet = 0;
    termios now = {};
    if (InForeground() || (tcgetattr(keyboard, &now) == 0 && SameModes(now, keyModes)))
        tcsetattr(keyboard, TCSANOW, &userModes);
}

extern "C" void RestoreAndDie(int signum);
extern "C" void StopWithUserModes(int signum);
extern "C" void HoldKeyModeAgain(int signum);

// The signals the console watches: those that end the probe put the user's
// modes back first, Ctrl+Z does so before the probe stops, and a continue
// sets the key mode again in the foreground, or lets go of it in the
// background.
struct Watched {
    int signum;
    void (*handler)(int);
    bool ends;
};

constexpr Watched kWatched[] = {
    {SIGINT, RestoreAndDie, true},       {SIGQUIT, RestoreAndDie, true},
    {SIGTERM, RestoreAndDie, true},      {SIGHUP, RestoreAndDie, true},
    {SIGTSTP, StopWithUserModes, false}, {SIGCONT, HoldKeyModeAgain, false},
};
constexpr size_t kWatchedCount = sizeof kWatched / sizeof kWatched[0];
// Which of them the probe handles: a signal the caller ignores stays
// ignored.
bool handled[kWatchedCount];

sigset_t Blocking()
{
    sigset_t set;
    sigemptyset(&set);
    for (const Watched& watched : kWatched)
        sigaddset(&set, watched.signum);
    sigaddset(&set, SIGTTOU);
    return set;
}

void Install(size_t i, bool handler)
{
    struct sigaction action {};
    action.sa_handler = handler ? kWatched[i].handler : SIG_DFL;
    // A signal that ends the probe is raised again by its handler, to take
    // its default action.
    if (kWatched[i].ends)
        action.sa_flags = SA_RESETHAND;
    else
        action.sa_flags = SA_RESTART;
    action.sa_mask = Blocking();
    sigaction(kWatched[i].signum, &action, nullptr);
}

void WatchSignals()
{
    for (size_t i = 0; i < kWatchedCount; ++i) {
        struct sigaction old;
        handled[i] = sigaction(kWatched[i].signum, nullptr, &old) == 0 && old.sa_handler == SIG_DFL;
        if (handled[i])
            Install(i, true);
    }
}

// Puts the modes back, then lets the signal end the process the way it
// would have, so that Ctrl+C still ends the probe at once.
extern "C" void RestoreAndDie(int signum)
{
    PutBackUserModes();
    raise(signum);
}

// Ctrl+Z: the user's modes go back, then the probe stops the default way.
// Stopped, it holds no modes of its own, so until it continues the signals
// that end it take their default action: one sent meanwhile, which the
// kernel holds until the probe continues (in the background, often), ends
// it then at once, with nothing to put back.
extern "C" void StopWithUserModes(int)
{
    int saved = errno;
    PutBackUserModes();
    sigset_t stopping;
    sigemptyset(&stopping);
    for (size_t i = 0; i < kWatchedCount; ++i) {
        if (handled[i] && kWatched[i].signum != SIGCONT) {
            Install(i, false);
            sigaddset(&stopping, kWatched[i].signum);
        }
    }
    sigprocmask(SIG_UNBLOCK, &stopping, nullptr);
    raise(SIGTSTP);
    sigprocmask(SIG_BLOCK, &stopping, nullptr);
    for (size_t i = 0; i < kWatchedCount; ++i) {
        if (handled[i] && kWatched[i].signum != SIGCONT)
            Install(i, true);
    }
    errno = saved;
}

extern "C" void HoldKeyModeAgain(int)
{
    int saved = errno;
    foreground = InForeground();
    if (foreground)
        HoldKeyMode();
    else
        PutBackUserModes();
    errno = saved;
}

extern "C" void PutBackAtExit()
{
    sigset_t blocking = Blocking();
    sigprocmask(SIG_BLOCK, &blocking, nullptr);
    PutBackUserModes();
}

int OpenKeyboard()
{
    int fd = OpenTerminal(O_RDONLY);
    if (fd < 0)
        return kUnavailable;
    // The handlers below look at it.
    keyboard = fd;
    atexit(PutBackAtExit);
    WatchSignals();
    return fd;
}

}  // namespace

namespace wsock {

int ConsolePrint(const char* format, ...)
{
    if (screen == kNotOpened)
        screen = OpenTerminal(O_WRONLY);
    if (screen < 0)
        return -1;

    // Every line the probe prints fits here; only a longer one takes the heap.
    char line[1024];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    char* longer = nullptr;
    if (length >= static_cast<int>(sizeof line)) {
        longer = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
        if (longer != nullptr)
            vsnprintf(longer, static_cast<size_t>(length) + 1, format, again);
    }
    va_end(again);
    if (length < 0)
        return -1;

    // Without room for all of a long line, its first part still shows.
    size_t size = static_cast<size_t>(length);
    if (length >= static_cast<int>(sizeof line) && longer == nullptr)
        size = sizeof line - 1;
    bool written = WriteAll(screen, longer != nullptr ? longer : line, size);
    free(longer);
    // Once a write has failed the console is gone for the rest of the run.
    if (!written) {
        close(screen);
        screen = kUnavailable;
        return -1;
    }
    return length;
}

bool KeyPressed()
{
    if (keyboard == kNotOpened)
        keyboard = OpenKeyboard();
    if (keyboard < 0)
        return false;
    if (!foreground)
        foreground = InForeground();
    // Keys typed while the probe is in the background are the shell's.
    if (!foreground)
        return false;
    if (!keyModeSet) {
        sigset_t blocking = Blocking();
        sigset_t old;
        sigprocmask(SIG_BLOCK, &blocking, &old);
        HoldKeyMode();
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }
    int waiting = 0;
    if (ioctl(keyboard, FIONREAD, &waiting) != 0)
        return false;
    return waiting > 0;
}

}  // namespace wsock
