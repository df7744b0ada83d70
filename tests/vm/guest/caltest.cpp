// The power-cut test's guest program (tests/vm/host/powercut.py), linked
// statically with the compass bridge.  Reports "VMT ..." lines on the
// console, each drained to the wire before the program goes on, so that
// the host has seen a calibration's "next" before it can touch the disk:
//
//   caltest check        VMT file <the calibration file's bytes in hex>
//                        VMT etc <the names in /etc>
//   caltest run UID B0 B1 B2 B3 B4 STEP
//                        as UID, calibrates again and again: before each,
//                        VMT next K <its five words>; after one that
//                        returned 0, VMT done K; on any other result, VMT failed
//                        calibration K: <result>, and it ends.
//                        The sensor yields B + K * STEP in every word (the
//                        guest's init has set the driver up so).
#include <jni.h>

#include <dirent.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" jint Java_com_torvane_magsense_MagsenseActivity_MagsenseCal(JNIEnv *, jobject);

namespace {

void report(const char *line)
{
    std::fputs(line, stdout);
    std::fflush(stdout);
    tcdrain(STDOUT_FILENO);
}

int check()
{
    char line[512] = "VMT file ";
    int fd = open("/etc/compass_cal_data.txt", O_RDONLY);
    if (fd < 0) {
        std::strcat(line, "none");
    } else {
        unsigned char buf[200];
        ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        for (ssize_t i = 0; i < n; i++)
            std::snprintf(line + std::strlen(line), 3, "%02x", buf[i]);
    }
    std::strcat(line, "\n");
    report(line);
    std::strcpy(line, "VMT etc");
    DIR *d = opendir("/etc");
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.' || std::strcmp(e->d_name, "lost+found") == 0)
            continue;
        if (std::strlen(line) + std::strlen(e->d_name) + 3 < sizeof line) {
            std::strcat(line, " ");
            std::strcat(line, e->d_name);
        }
    }
    if (d)
        closedir(d);
    std::strcat(line, "\n");
    report(line);
    return 0;
}

int run(char **argv)
{
    unsigned uid = std::strtoul(argv[0], nullptr, 0);
    unsigned base[5];
    for (int i = 0; i < 5; i++)
        base[i] = std::strtoul(argv[1 + i], nullptr, 16);
    unsigned step = std::strtoul(argv[6], nullptr, 0);
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
        report("VMT failed setuid\n");
        return 1;
    }
    char line[128];
    for (unsigned k = 0;; k++) {
        int len = std::snprintf(line, sizeof line, "VMT next %u", k);
        for (int i = 0; i < 5; i++)
            len += std::snprintf(line + len, sizeof line - len, " %x",
                                 (base[i] + k * step) & 0xFFFF);
        std::snprintf(line + len, sizeof line - len, "\n");
        report(line);
        jint r = Java_com_torvane_magsense_MagsenseActivity_MagsenseCal(nullptr, nullptr);
        if (r != 0) {
            std::snprintf(line, sizeof line, "VMT failed calibration %u: %d\n", k, r);
            report(line);
            return 1;
        }
        std::snprintf(line, sizeof line, "VMT done %u\n", k);
        report(line);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "check") == 0)
        return check();
    if (argc == 9 && std::strcmp(argv[1], "run") == 0)
        return run(argv + 2);
    std::fputs("usage: caltest check | run UID B0 B1 B2 B3 B4 STEP\n", stderr);
    return 2;
}
