// What a service manager asks of a daemon: a pid file, the state messages
// of the notify protocol on $NOTIFY_SOCKET (READY=1, RELOADING=1,
// STOPPING=1; one datagram each on an AF_UNIX socket, written here with
// sendto, no library), and a signal to the instance a pid file names.
//
// Keeps no state; every call is safe from any thread. Failure is reported
// by return value, with one line of text in the caller's buffer where there
// is one.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Writes pid to path, replacing it at once: the number goes to a temporary
// file beside it, which is then renamed over it, so a reader never sees a
// half-written file. true, or false with err.
bool service_pid_file_write(const char *path, pid_t pid, char *err, size_t cap);
// Removes path when it still holds pid (a later instance's file stays).
void service_pid_file_remove(const char *path, pid_t pid);
// The process id path holds: > 0, or -1 with err.
pid_t service_pid_file_read(const char *path, char *err, size_t cap);

// Sends sig to the process named by the pid file path. When program is not
// null, a process whose command name (/proc/PID/comm) is another is left
// alone. 0 sent, -1 not (err says why).
int service_signal_pid_file(const char *path, int sig, const char *program, char *err, size_t cap);

// Sends text as one datagram to the socket named by $NOTIFY_SOCKET (a path,
// or an abstract name when it begins with '@'). 1 sent, 0 no socket is
// named, -1 it could not be sent (errno).
int service_notify(const char *text);
