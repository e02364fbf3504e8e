/* qelhangfs: a pass-through file system whose requests can be held.
 *
 *     qelhangfs SOURCE MOUNTPOINT GATE
 *
 * Mounts SOURCE at MOUNTPOINT (in the caller's mount namespace) and serves
 * every request from SOURCE. While the file GATE exists, every request that
 * arrives, and every one already waiting, is held: it neither completes nor
 * fails until GATE is removed. Killing the process aborts the connection, so
 * whatever it held fails with ENOTCONN and nothing stays blocked.
 *
 * No attribute, entry or page is cached by the kernel: each stat and read
 * reaches this process, so a hold is seen by the next call, not some later
 * one. flock() is passed to the file in SOURCE, so the lock is the one every
 * other view of the tree sees.
 */
#define FUSE_USE_VERSION 35
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static int source_fd = -1;
static const char* gate_path;

static void gate(void) {
    const struct timespec pause = {0, 20 * 1000 * 1000};
    while (access(gate_path, F_OK) == 0) nanosleep(&pause, NULL);
}

/* Paths come from the kernel absolute ("/" for the root); each call resolves
 * them below the source directory. */
static const char* rel(const char* path) {
    while (*path == '/') ++path;
    return *path ? path : ".";
}

static int result(int rc) { return rc < 0 ? -errno : 0; }

static void* hang_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->hard_remove = 1;
    cfg->use_ino = 1;
    cfg->nullpath_ok = 1;
    return NULL;
}

static int hang_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    gate();
    if (fi) return result(fstat((int)fi->fh, st));
    return result(fstatat(source_fd, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

static int hang_access(const char* path, int mask) {
    gate();
    return result(faccessat(source_fd, rel(path), mask, AT_SYMLINK_NOFOLLOW));
}

static int hang_readlink(const char* path, char* buf, size_t size) {
    gate();
    ssize_t n = readlinkat(source_fd, rel(path), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

static int hang_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                        struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)offset, (void)fi, (void)flags;
    gate();
    int fd = openat(source_fd, rel(path), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -errno;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        int error = errno;
        close(fd);
        return -error;
    }
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = entry->d_ino;
        st.st_mode = (mode_t)DTTOIF(entry->d_type);
        if (fill(buf, entry->d_name, &st, 0, 0)) break;
    }
    closedir(dir);
    return 0;
}

static int hang_mkdir(const char* path, mode_t mode) {
    gate();
    return result(mkdirat(source_fd, rel(path), mode));
}

static int hang_unlink(const char* path) {
    gate();
    return result(unlinkat(source_fd, rel(path), 0));
}

static int hang_rmdir(const char* path) {
    gate();
    return result(unlinkat(source_fd, rel(path), AT_REMOVEDIR));
}

static int hang_symlink(const char* target, const char* path) {
    gate();
    return result(symlinkat(target, source_fd, rel(path)));
}

static int hang_rename(const char* from, const char* to, unsigned int flags) {
    gate();
    if (flags) return -EINVAL;
    return result(renameat(source_fd, rel(from), source_fd, rel(to)));
}

static int hang_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
    gate();
    if (fi) return result(fchmod((int)fi->fh, mode));
    return result(fchmodat(source_fd, rel(path), mode, 0));
}

static int hang_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
    gate();
    if (fi) return result(fchown((int)fi->fh, uid, gid));
    return result(fchownat(source_fd, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int hang_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    gate();
    if (fi) return result(ftruncate((int)fi->fh, size));
    int fd = openat(source_fd, rel(path), O_WRONLY);
    if (fd < 0) return -errno;
    int rc = result(ftruncate(fd, size));
    close(fd);
    return rc;
}

static int hang_utimens(const char* path, const struct timespec tv[2],
                        struct fuse_file_info* fi) {
    gate();
    if (fi) return result(futimens((int)fi->fh, tv));
    return result(utimensat(source_fd, rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

static int hang_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    gate();
    int fd = openat(source_fd, rel(path), fi->flags | O_NOFOLLOW, mode);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int hang_open(const char* path, struct fuse_file_info* fi) {
    gate();
    int fd = openat(source_fd, rel(path), fi->flags | O_NOFOLLOW);
    if (fd < 0) return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int hang_read(const char* path, char* buf, size_t size, off_t offset,
                     struct fuse_file_info* fi) {
    (void)path;
    gate();
    ssize_t n = pread((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int hang_write(const char* path, const char* buf, size_t size, off_t offset,
                      struct fuse_file_info* fi) {
    (void)path;
    gate();
    ssize_t n = pwrite((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

static int hang_statfs(const char* path, struct statvfs* st) {
    (void)path;
    gate();
    return result(fstatvfs(source_fd, st));
}

static int hang_flush(const char* path, struct fuse_file_info* fi) {
    (void)path, (void)fi;
    gate();
    return 0;
}

/* Not held: the kernel sends it as the last user closes the file, and its
 * answer is never waited for. */
static int hang_release(const char* path, struct fuse_file_info* fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int hang_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)path;
    gate();
    return result(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

static int hang_flock(const char* path, struct fuse_file_info* fi, int op) {
    (void)path;
    gate();
    return result(flock((int)fi->fh, op));
}

static const struct fuse_operations operations = {
    .init = hang_init,
    .getattr = hang_getattr,
    .access = hang_access,
    .readlink = hang_readlink,
    .readdir = hang_readdir,
    .mkdir = hang_mkdir,
    .unlink = hang_unlink,
    .rmdir = hang_rmdir,
    .symlink = hang_symlink,
    .rename = hang_rename,
    .chmod = hang_chmod,
    .chown = hang_chown,
    .truncate = hang_truncate,
    .utimens = hang_utimens,
    .create = hang_create,
    .open = hang_open,
    .read = hang_read,
    .write = hang_write,
    .statfs = hang_statfs,
    .flush = hang_flush,
    .release = hang_release,
    .fsync = hang_fsync,
    .flock = hang_flock,
};

int main(int argc, char* argv[]) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s SOURCE MOUNTPOINT GATE\n", argv[0]);
        return 2;
    }
    source_fd = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (source_fd < 0) {
        fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], strerror(errno));
        return 1;
    }
    gate_path = argv[3];
    /* Foreground, so the caller's kill ends the server it started. */
    char* args[] = {argv[0], "-f", "-o", "fsname=qelhangfs", argv[2], NULL};
    return fuse_main(5, args, &operations, NULL);
}
