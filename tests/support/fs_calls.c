/* Preloaded into a test's process: logs each fsync (by the path of its descriptor) and each rename (a swap
 * of two names as "swap") to the file named by FS_CALLS_LOG, and makes fsync of a folder fail with the errno
 * named by FS_CALLS_FAIL_FOLDER ("EIO" or "EINVAL"), as a disk that fails, or a file system that cannot flush a
 * folder, would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void note(const char* what, const char* a, const char* b) {
  const char* log = getenv("FS_CALLS_LOG");
  if (!log) return;
  FILE* out = fopen(log, "a");
  if (!out) return;
  fprintf(out, "%s\t%s\t%s\n", what, a, b ? b : "");
  fclose(out);
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t size = readlink(link, path, sizeof path - 1);
  path[size < 0 ? 0 : size] = '\0';
  note("fsync", path, NULL);
  struct stat st;
  const char* fail = getenv("FS_CALLS_FAIL_FOLDER");
  if (fail && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = strcmp(fail, "EINVAL") == 0 ? EINVAL : EIO;
    return -1;
  }
  return real(fd);
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  note("rename", from, to);
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static int (*real)(int, const char*, int, const char*);
  if (!real) real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  note("rename", from, to);
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  static int (*real)(int, const char*, int, const char*, unsigned int);
  if (!real) real = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  note(flags & RENAME_EXCHANGE ? "swap" : "rename", from, to);
  return real(from_dir, from, to_dir, to, flags);
}
