// One key from the terminal on standard input, without echo.
#include <errno.h>
#include <stdio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "hwaccess/hwaccess.h"

namespace {

struct TerminalState {
    struct termios savedTerminal;
    int terminalMode;  // 1 while WaitKey holds the terminal in raw mode
};

TerminalState terminal;

void SetRawMode(struct termios *settings)
{
    settings->c_iflag &= ~(tcflag_t)(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    settings->c_oflag &= ~(tcflag_t)OPOST;
    settings->c_cflag &= ~(tcflag_t)(CSIZE | PARENB);
    settings->c_cflag |= CS8;
    settings->c_lflag &= ~(tcflag_t)(ECHO | ICANON | IEXTEN | ISIG);
    settings->c_cc[VMIN] = 1;
    settings->c_cc[VTIME] = 0;
}

void Sleep20Ms(void)
{
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

}  // namespace

// Returns the byte read, or EOF when the terminal gave none (end of input or
// an error).
int WaitKey(void)
{
    struct termios raw;
    // Reported at every wait, also for keys from a file or a pipe: scripts
    // that read standard error may count on the line.
    if (tcgetattr(0, &terminal.savedTerminal) != 0) {
        perror("");
        return getchar();
    }
    raw = terminal.savedTerminal;
    SetRawMode(&raw);
    if (tcsetattr(0, TCSANOW, &raw) != 0) {
        perror("");
        return getchar();
    }
    terminal.terminalMode = 1;

    // A descriptor left non-blocking answers "try again" at once; it is
    // polled every 20 ms like a terminal that has no key yet.
    unsigned char key = 0;
    ssize_t got;
    do {
        Sleep20Ms();
        got = read(0, &key, 1);
    } while (got < 0 && (errno == EAGAIN || errno == EINTR));
    // Keys typed after the first are discarded with the flush.
    if (terminal.terminalMode == 1) {
        tcsetattr(0, TCSAFLUSH, &terminal.savedTerminal);
        terminal.terminalMode = 0;
    }
    return got == 1 ? key : EOF;
}
