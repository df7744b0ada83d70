// The natives of fakeboard.SealedMemory: a memfd whose size no process
// can change, so that a mapping of it never faults past a cut end.
#include <jni.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define NATIVE(ret, name) \
    extern "C" JNIEXPORT ret JNICALL Java_fakeboard_SealedMemory_##name

NATIVE(jint, create)(JNIEnv *env, jclass, jstring name, jlong bytes)
{
    char n[64] = "board";
    if (name && env->GetStringUTFLength(name) < static_cast<jsize>(sizeof(n))) {
        env->GetStringUTFRegion(name, 0, env->GetStringLength(name), n);
        n[env->GetStringUTFLength(name)] = '\0';
    }
    int fd = memfd_create(n, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -errno;
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

NATIVE(jstring, describe)(JNIEnv *env, jclass, jint err)
{
    return env->NewStringUTF(std::strerror(err));
}

NATIVE(void, release)(JNIEnv *, jclass, jint fd)
{
    close(fd);
}
