// ZQW232C: line speeds that termios has no constant for, set through termios2 (BOTHER). Kept apart
// from ZQW232C.cpp because the kernel's termios2 header and the C library's <termios.h> cannot meet in
// one translation unit.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "ZQW232C.h"

int PortSetOtherSpeed(int fd, int speed, int* applied) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = static_cast<speed_t>(speed);
    t.c_ospeed = static_cast<speed_t>(speed);
    if (ioctl(fd, TCSETS2, &t) != 0) return -1;
    // The driver may round the rate: report what it took.
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    if (applied != nullptr) *applied = static_cast<int>(t.c_ospeed);
    return 0;
}

int PortGetSpeed(int fd) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    return static_cast<int>(t.c_ospeed);
}
