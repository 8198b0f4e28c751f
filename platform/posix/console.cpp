// The console on POSIX systems: the controlling terminal, written to
// directly so that redirecting standard output captures nothing, and
// watched for a key press that is never taken.
#include "wsock.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kNotOpened = -2;
constexpr int kUnavailable = -1;

int screen = kNotOpened;
int keyboard = kNotOpened;
termios savedModes;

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

void RestoreModes()
{
    if (keyboard >= 0)
        tcsetattr(keyboard, TCSANOW, &savedModes);
}

// Puts the modes back, then lets the signal end the process the way it
// would have, so that Ctrl+C still ends the probe at once.
extern "C" void RestoreAndDie(int signum)
{
    RestoreModes();
    raise(signum);
}

void RestoreOnSignal(int signum)
{
    struct sigaction old;
    // A signal the caller ignores stays ignored.
    if (sigaction(signum, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
        return;
    struct sigaction action {};
    action.sa_handler = RestoreAndDie;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(signum, &action, nullptr);
}

// Non-canonical, without echo: a single key waits in the input, unread and
// unseen, without Enter. Output modes stay as they are so the probe's bytes
// reach the screen as printed.
int OpenKeyboard()
{
    int fd = OpenTerminal(O_RDONLY);
    if (fd < 0)
        return kUnavailable;
    // Changing the modes from the background would stop the process.
    if (tcgetattr(fd, &savedModes) != 0 || tcgetpgrp(fd) != getpgrp())
        return fd;
    termios modes = savedModes;
    modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keyboard = fd;
    atexit(RestoreModes);
    for (int signum : {SIGINT, SIGQUIT, SIGTERM, SIGHUP})
        RestoreOnSignal(signum);
    tcsetattr(fd, TCSANOW, &modes);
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
    std::string longer;
    if (length >= static_cast<int>(sizeof line)) {
        longer.resize(static_cast<size_t>(length) + 1);
        vsnprintf(&longer[0], longer.size(), format, again);
    }
    va_end(again);
    if (length < 0)
        return -1;

    // Once a write has failed the console is gone for the rest of the run.
    const char* text = longer.empty() ? line : longer.data();
    if (!WriteAll(screen, text, static_cast<size_t>(length))) {
        close(screen);
        screen = kUnavailable;
        return -1;
    }
    return length;
}

bool KeyPressed()
{
    static int fd = OpenKeyboard();
    if (fd < 0)
        return false;
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0)
        return false;
    return waiting > 0;
}

}  // namespace wsock
