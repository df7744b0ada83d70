/*
 * starttest - the board's start-up program, corelamp-start, in the test VM
 * with no shell tools at all: init runs this in a chroot that holds only
 * the two programs, the module, /etc/group, /proc and an empty /dev.
 * Linked statically with the LED bridge's source.
 *
 * Each case builds its world (module loaded or not, what lies at the
 * node's path), runs the program, and checks its exit status, its message,
 * the same message in the kernel log at the right level, and what it left
 * behind.  Results are "VMT ok|fail <name>" lines, as in lamptest.
 *
 *   starttest stock   major 247 belongs to a built-in driver
 *   starttest full    247 free, the module not loaded
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stddef.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <jni.h>

#include "report.h"

JNIEXPORT jint JNICALL
Java_com_torvane_corelamp_CoreLampActivity_LEDControl(JNIEnv *, jobject, jint);

#define PROGRAM		"/corelamp-start"
#define NODE		"/dev/corelamp"
#define REAL		"/dev/lamp-real"
#define FAKE_DEVICES	"/fake-devices"
#define GROUP_GID	123		/* "leds" in the chroot's /etc/group */

#define KLOG_READ_ALL	3
#define KLOG_CLEAR	5

static char output[4096];
static char klog[1 << 18];
/* The next run finds spare kernel-log nodes a killed run left, one of its
 * own process number among them; each is the null device, so a run that
 * took one would log nothing. */
static int leftover_kmsg;
/* The next run is killed where it makes this system call (0: none), as a
 * power cut or a kill at that moment would leave it. */
static long kill_at;
/* The last run's process number. */
static pid_t last_pid;

#if defined(__x86_64__)
#define THIS_AUDIT_ARCH	AUDIT_ARCH_X86_64
#elif defined(__arm__)
#define THIS_AUDIT_ARCH	AUDIT_ARCH_ARM
#endif

/* Kills this process, before anything else happens, at its first system
 * call nr (an exec keeps the filter). */
static int kill_at_call(long nr)
{
	struct sock_filter filter[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
			 offsetof(struct seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_AUDIT_ARCH, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
			 offsetof(struct seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog prog = {
		.len = sizeof(filter) / sizeof(filter[0]),
		.filter = filter,
	};
	struct rlimit no_core = { 0, 0 };

	return setrlimit(RLIMIT_CORE, &no_core) ||
	       prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) ||
	       prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog);
}


static int module_loaded(void)
{
	char buf[8192];
	int fd = open("/proc/modules", O_RDONLY);
	ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof(buf) - 1);

	if (fd >= 0)
		close(fd);
	if (n < 0)
		return -1;
	buf[n] = '\0';
	return !strncmp(buf, "corelamp ", 9) || strstr(buf, "\ncorelamp ");
}

static void unload(void)
{
	if (module_loaded() == 1)
		syscall(SYS_delete_module, "corelamp", O_NONBLOCK);
}

static void clear_dev(void)
{
	unlink(NODE);
	unlink(REAL);
	unlink("/dev/kmsg");
}

/*
 * Runs the program as the given user; its standard output and error go
 * to output.  Returns its exit status, -1 when it did not exit.
 */
static int run(const char *const argv[], const char *const envp[], uid_t uid)
{
	size_t len = 0;
	int fds[2], status;
	ssize_t n;
	pid_t pid;

	if (pipe(fds))
		exit(2);
	pid = fork();
	if (pid == 0) {
		dup2(fds[1], 1);
		dup2(fds[1], 2);
		close(fds[0]);
		close(fds[1]);
		if (leftover_kmsg) {
			char name[64];

			snprintf(name, sizeof(name),
				 "/dev/.corelamp-start-kmsg.%ld",
				 (long)getpid());
			if (mknod(name, S_IFCHR | 0600, makedev(1, 3)) ||
			    mknod("/dev/.corelamp-start-kmsg", S_IFCHR | 0600,
				  makedev(1, 3)))
				_exit(124);
		}
		if (uid && setuid(uid))
			_exit(125);
		if (kill_at && kill_at_call(kill_at))
			_exit(123);
		execve(PROGRAM, (char *const *)argv, (char *const *)envp);
		_exit(126);
	}
	last_pid = pid;
	close(fds[1]);
	while (len < sizeof(output) - 1 &&
	       (n = read(fds[0], output + len, sizeof(output) - 1 - len)) > 0)
		len += n;
	output[len] = '\0';
	close(fds[0]);
	waitpid(pid, &status, 0);
	if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
		return -SIGSYS;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/*
 * Every line the program printed is in the kernel log, at info level but
 * for a failing run's last line, which is an error.  Returns a complaint,
 * or NULL.
 */
static const char *check_klog(int failed)
{
	static char why[600];
	const char *line = output, *end, *hit, *start;
	int n, level;

	n = klogctl(KLOG_READ_ALL, klog, sizeof(klog) - 1);
	if (n < 0)
		return "cannot read the kernel log";
	klog[n] = '\0';
	for (; *line; line = *end ? end + 1 : end) {
		char text[512];
		int last;

		end = strchrnul(line, '\n');
		last = !*end || !end[1];
		snprintf(text, sizeof(text), "%.*s", (int)(end - line), line);
		hit = strstr(klog, text);
		if (!hit) {
			snprintf(why, sizeof(why), "'%s' not in the kernel log",
				 text);
			return why;
		}
		start = hit;
		while (start > klog && start[-1] != '\n')
			start--;
		if (sscanf(start, "<%d>", &level) != 1)
			level = -1;
		level &= 7;
		if (level != (failed && last ? 3 : 6)) {
			snprintf(why, sizeof(why), "'%s' at kernel log level %d",
				 text, level);
			return why;
		}
	}
	return NULL;
}

/* What a case expects of the node's path afterwards. */
enum node_want { NO_NODE, LAMP_NODE, KEPT, ANY };

struct start_case {
	const char *name;
	void (*setup)(void);
	const char *const *argv;
	const char *const *envp;
	uid_t uid;
	int status;
	const char *message;		/* in the output */
	const char *not_message;	/* never in the output, if set */
	enum node_want node;
	unsigned int mode;		/* LAMP_NODE: its mode and group */
	gid_t gid;
	int loaded;			/* module loaded afterwards */
	const char *(*check)(void);	/* anything else, NULL when right */
	int unlogged;			/* cannot reach the kernel log */
};

static ino_t kept_ino;
static struct stat kept_st;

static void keep(void)
{
	lstat(NODE, &kept_st);
	kept_ino = kept_st.st_ino;
}

static void setup_missing(void)
{
	unload();
	clear_dev();
}

/* With the kernel log's own node this time, and a wrong mode to mend. */
static void setup_right(void)
{
	mknod("/dev/kmsg", S_IFCHR | 0600, makedev(1, 11));
	chmod(NODE, 0600);
	keep();
}

static void setup_wrong_node(void)
{
	unlink(NODE);
	mknod(NODE, S_IFCHR | 0600, makedev(1, 3));
	keep();
}

static void setup_symlink(void)
{
	unlink(NODE);
	mknod(REAL, S_IFCHR | 0600, makedev(247, 0));
	if (symlink("lamp-real", NODE))
		exit(2);
	keep();
}

static void setup_empty(void)
{
	unlink(NODE);
	unlink(REAL);
}

static void setup_unloaded(void)
{
	setup_empty();
	unload();
}

/*
 * A block driver on 247 and a module file the kernel refuses: the block
 * numbering is not the character one, so the kernel's own error is told.
 */
static void setup_block_247(void)
{
	static const char devices[] =
		"Character devices:\n  1 mem\n  4 tty\n\n"
		"Block devices:\n  7 loop\n247 blkfake\n";
	int fd;

	setup_unloaded();
	fd = open(FAKE_DEVICES, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || write(fd, devices, sizeof(devices) - 1) < 0 ||
	    close(fd) || mount(FAKE_DEVICES, "/proc/devices", NULL, MS_BIND,
			       NULL))
		exit(2);
}

/* The spare kernel-log node is gone again; nothing but keep was made. */
static const char *dev_holds_only(const char *keep)
{
	static char why[300];
	struct dirent *d;
	DIR *dir = opendir("/dev");

	if (!dir)
		return "cannot list /dev";
	why[0] = '\0';
	while ((d = readdir(dir)))
		if (strcmp(d->d_name, ".") && strcmp(d->d_name, "..") &&
		    (!keep || strcmp(d->d_name, keep)))
			snprintf(why, sizeof(why), "/dev/%s left behind",
				 d->d_name);
	closedir(dir);
	return why[0] ? why : NULL;
}

static const char *only_node_in_dev(void)
{
	const char *why = dev_holds_only("corelamp");

	if (why)
		return why;
	/* The app's view: the LED path works through the node. */
	if (Java_com_torvane_corelamp_CoreLampActivity_LEDControl(NULL, NULL,
								  5) != 0)
		return "LEDControl(5) failed on the new node";
	return NULL;
}

/* Nothing made, and the holder of 247 named as /proc/devices has it. */
static const char *holder_named(void)
{
	static char why[300];
	char buf[8192], want[80];
	const char *line, *block;
	int fd = open("/proc/devices", O_RDONLY);
	ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof(buf) - 1);

	if (fd >= 0)
		close(fd);
	if (n < 0)
		return "cannot read /proc/devices";
	buf[n] = '\0';
	block = strstr(buf, "\nBlock devices:");
	line = strstr(buf, "\n247 ");
	if (!line || (block && line > block))
		return "nothing holds 247: this kernel cannot test the path";
	snprintf(want, sizeof(want), "'%.*s'", (int)strcspn(line + 5, "\n"),
		 line + 5);
	if (!strstr(output, want)) {
		snprintf(why, sizeof(why), "%s not named", want);
		return why;
	}
	return dev_holds_only(NULL);
}

static const char *same_inode(void)
{
	struct stat st;

	if (lstat(NODE, &st) || st.st_ino != kept_ino)
		return "the node was replaced";
	return NULL;
}

/* Whatever was in the way is as it was. */
static const char *untouched(void)
{
	struct stat st;

	if (lstat(NODE, &st) || st.st_ino != kept_ino ||
	    st.st_mode != kept_st.st_mode || st.st_rdev != kept_st.st_rdev)
		return "what was in the way changed";
	return NULL;
}

/* The link is kept, and the node it points at keeps its mode. */
static const char *link_and_target_untouched(void)
{
	struct stat st;

	if (untouched())
		return untouched();
	if (lstat(REAL, &st) || (st.st_mode & 07777) != 0600)
		return "the link's target changed mode";
	return NULL;
}

/* No node of a run's own is left in /dev (new node, spare log node). */
static const char *none_of_its_own_left(void)
{
	static char why[300];
	struct dirent *d;
	DIR *dir = opendir("/dev");

	if (!dir)
		return "cannot list /dev";
	why[0] = '\0';
	while ((d = readdir(dir)))
		if (!strncmp(d->d_name, ".corelamp-start-", 16))
			snprintf(why, sizeof(why), "/dev/%s left behind",
				 d->d_name);
	closedir(dir);
	return why[0] ? why : NULL;
}

/* A right node an earlier owner was given: it must not keep it. */
static void setup_foreign_owner(void)
{
	if (chown(NODE, 1000, 1000))
		exit(2);
	keep();
}

/* A new node went into place over the old one, root's. */
static const char *replaced(void)
{
	struct stat st;

	if (lstat(NODE, &st) || st.st_ino == kept_ino)
		return "the node was changed in place, not replaced";
	if (st.st_uid != 0)
		return "the node is not root's";
	return none_of_its_own_left();
}

static void setup_leftover_kmsg(void)
{
	setup_empty();
	unlink("/dev/kmsg");
	leftover_kmsg = 1;
}

/* Logged despite the leftovers; the one of its own number is gone. */
static const char *leftover_kept_out(void)
{
	leftover_kmsg = 0;
	if (unlink("/dev/.corelamp-start-kmsg"))
		return "the older leftover was removed";
	return none_of_its_own_left();
}

/* Copies the module to path, with that mode and owner, in dir. */
static void module_copy(const char *dir, mode_t dmode, const char *path,
			mode_t mode, uid_t uid)
{
	char buf[65536];
	int in, out;
	ssize_t n;

	mkdir(dir, 0700);
	in = open("/corelamp.ko", O_RDONLY);
	out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (in < 0 || out < 0)
		exit(2);
	while ((n = read(in, buf, sizeof(buf))) > 0)
		if (write(out, buf, n) != n)
			exit(2);
	close(in);
	close(out);
	if (chmod(path, mode) || chown(path, uid, 0) || chmod(dir, dmode))
		exit(2);
}

static void setup_ko_group_writable(void)
{
	setup_unloaded();
	module_copy("/mod", 0755, "/mod/corelamp.ko", 0664, 0);
}

static void setup_ko_not_roots(void)
{
	setup_unloaded();
	module_copy("/mod", 0755, "/mod/corelamp.ko", 0644, 1000);
}

static void setup_ko_dir_open(void)
{
	setup_unloaded();
	module_copy("/mod", 0777, "/mod/corelamp.ko", 0644, 0);
}

static void setup_ko_root_only(void)
{
	setup_unloaded();
	module_copy("/mod", 0755, "/mod/corelamp.ko", 0644, 0);
}

/*
 * Two runs at the same moment, again and again, the node missing each
 * time: both end with the node ready, whichever makes it.
 */
static const char *two_at_once(void)
{
	static const char *const argv[] = { PROGRAM, NULL };
	static const char *const envp[] = { "PATH=/bin", NULL };
	static char why[300];
	int round, i, status;
	pid_t pid[2];

	for (round = 0; round < 30; round++) {
		unlink(NODE);
		for (i = 0; i < 2; i++) {
			pid[i] = fork();
			if (pid[i] == 0) {
				/* Quiet: the kernel log has every line. */
				close(1);
				close(2);
				execve(PROGRAM, (char *const *)argv,
				       (char *const *)envp);
				_exit(126);
			}
		}
		for (i = 0; i < 2; i++) {
			waitpid(pid[i], &status, 0);
			if (!WIFEXITED(status) || WEXITSTATUS(status)) {
				snprintf(why, sizeof(why), "round %d: a run "
					 "failed (status %#x)", round, status);
				return why;
			}
		}
	}
	return none_of_its_own_left();
}

/* The errno of an app's open of path as the LED library opens it (uid
 * 1000, in no group), 0 when it opens. */
static int app_open_errno(const char *path)
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		int fd;

		if (setgroups(0, NULL) || setgid(1000) || setuid(1000))
			_exit(255);
		fd = open(path, O_WRONLY | O_NOFOLLOW);
		_exit(fd < 0 ? errno : 0);
	}
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

/* A process number that is gone: a child's, reaped. */
static pid_t gone_pid(void)
{
	pid_t pid = fork();

	if (pid == 0)
		_exit(0);
	if (pid < 0 || waitpid(pid, NULL, 0) != pid)
		exit(2);
	return pid;
}

static char leftover_why[400];

/*
 * Runs killed on their way, as they leave /dev: one at the first change
 * of its new node (just made), one at the link that would put it in
 * place.  Neither leaves a node that grants more than that run asked
 * (0640), so none that an app may open.  The next run, asking 0660 and
 * group 77, must take away what they left.
 */
static void setup_killed_runs(void)
{
	static const struct {
		long nr;
		const char *at;
	} kills[] = {
		{ SYS_fchownat, "fchownat" },
#ifdef SYS_link
		{ SYS_link, "link" },
#else
		{ SYS_linkat, "linkat" },
#endif
	};
	static const char *const argv[] = { PROGRAM, "/corelamp.ko", NULL };
	static const char *const envp[] = { "PATH=/bin", "CORELAMP_MODE=0640",
					    NULL };
	char name[64];
	struct stat st;
	unsigned int i;
	int status, err;

	setup_empty();
	leftover_why[0] = '\0';
	for (i = 0; i < sizeof(kills) / sizeof(kills[0]); i++) {
		kill_at = kills[i].nr;
		status = run(argv, envp, 0);
		kill_at = 0;
		snprintf(name, sizeof(name), "/dev/.corelamp-start-node.%ld",
			 (long)last_pid);
		if (status != -SIGSYS) {
			snprintf(leftover_why, sizeof(leftover_why), "the run "
				 "to be killed at %s was not (exit %d)",
				 kills[i].at, status);
			return;
		}
		if (lstat(name, &st) || !S_ISCHR(st.st_mode)) {
			snprintf(leftover_why, sizeof(leftover_why), "the run "
				 "killed at %s left no node %s", kills[i].at,
				 name);
			return;
		}
		err = app_open_errno(name);
		if ((st.st_mode & 07777 & ~0640) || err != EACCES) {
			snprintf(leftover_why, sizeof(leftover_why), "the run "
				 "killed at %s left %s at mode %04o, which an "
				 "app opens with errno %d", kills[i].at, name,
				 (unsigned int)(st.st_mode & 07777), err);
			return;
		}
	}
}

/* Both leftovers gone; the app, in no group, opens no LED node. */
static const char *killed_runs_left_nothing(void)
{
	static char why[300];
	int err;

	if (leftover_why[0])
		return leftover_why;
	if (none_of_its_own_left())
		return none_of_its_own_left();
	err = app_open_errno(NODE);
	if (err != EACCES) {
		snprintf(why, sizeof(why), "an app outside group 77 opens the "
			 "node with errno %d", err);
		return why;
	}
	return NULL;
}

/*
 * What an earlier run may have left beside what is not of its kind: of
 * processes that are gone, a node 247:0 at 0666 and a spare kernel-log
 * node (both to go); under the same names a link to a node and a file,
 * a node of a process that lives (this one), and a name that is no
 * process's (all to stay).
 */
static char gone_node[64], gone_kmsg[64], gone_link[64], gone_file[64];
static char live_node[64];

static void setup_leftovers(void)
{
	setup_empty();
	snprintf(gone_node, sizeof(gone_node), "/dev/.corelamp-start-node.%ld",
		 (long)gone_pid());
	snprintf(gone_kmsg, sizeof(gone_kmsg), "/dev/.corelamp-start-kmsg.%ld",
		 (long)gone_pid());
	snprintf(gone_link, sizeof(gone_link), "/dev/.corelamp-start-node.%ld",
		 (long)gone_pid());
	snprintf(gone_file, sizeof(gone_file), "/dev/.corelamp-start-node.%ld",
		 (long)gone_pid());
	snprintf(live_node, sizeof(live_node), "/dev/.corelamp-start-node.%ld",
		 (long)getpid());
	if (mknod(gone_node, S_IFCHR | 0666, makedev(247, 0)) ||
	    mknod(gone_kmsg, S_IFCHR | 0600, makedev(1, 11)) ||
	    mknod(REAL, S_IFCHR | 0600, makedev(247, 0)) ||
	    symlink("lamp-real", gone_link) ||
	    mknod(gone_file, S_IFREG | 0666, 0) ||
	    mknod(live_node, S_IFCHR | 0600, makedev(247, 0)) ||
	    mknod("/dev/.corelamp-start-node.12x", S_IFCHR | 0600,
		  makedev(247, 0)))
		exit(2);
}

static const char *only_the_dead_runs_nodes_removed(void)
{
	static char why[300];
	const char *const gone[] = { gone_node, gone_kmsg };
	const char *const kept[] = { gone_link, gone_file, live_node, REAL,
				     "/dev/.corelamp-start-node.12x" };
	struct stat st;
	unsigned int i;

	why[0] = '\0';
	for (i = 0; i < sizeof(gone) / sizeof(gone[0]); i++)
		if (lstat(gone[i], &st) == 0)
			snprintf(why, sizeof(why), "%s left", gone[i]);
	for (i = 0; i < sizeof(kept) / sizeof(kept[0]); i++)
		if (lstat(kept[i], &st))
			snprintf(why, sizeof(why), "%s removed", kept[i]);
	if (!lstat(REAL, &st) && (st.st_mode & 07777) != 0600)
		snprintf(why, sizeof(why), "the link's target changed mode");
	if (!strstr(output, gone_node))
		snprintf(why, sizeof(why), "%s removed unsaid", gone_node);
	for (i = 0; i < sizeof(kept) / sizeof(kept[0]); i++)
		unlink(kept[i]);
	return why[0] ? why : NULL;
}

static const char *unmount_devices(void)
{
	umount2("/proc/devices", 0);
	unlink(FAKE_DEVICES);
	return NULL;
}

static const char *const bare[] = { "PATH=/bin", NULL };
static const char *const in_group[] = { "PATH=/bin", "CORELAMP_GROUP=leds",
					NULL };
static const char *const mode_gid[] = { "PATH=/bin", "CORELAMP_MODE=0660",
					"CORELAMP_GROUP=77", NULL };
static const char *const bad_mode[] = { "PATH=/bin",
					"CORELAMP_MODE=rw-rw-rw-", NULL };
static const char *const setuid_mode[] = { "PATH=/bin",
					   "CORELAMP_MODE=4755", NULL };
static const char *const sticky_mode[] = { "PATH=/bin",
					   "CORELAMP_MODE=1666", NULL };
static const char *const no_group[] = { "PATH=/bin",
					"CORELAMP_GROUP=nosuch", NULL };
static const char *const by_default[] = { PROGRAM, NULL };
static const char *const named_ko[] = { PROGRAM, "/corelamp.ko", NULL };
static const char *const missing_ko[] = { PROGRAM, "/nonexistent.ko", NULL };
static const char *const not_a_ko[] = { PROGRAM, "/etc/group", NULL };
static const char *const copied_ko[] = { PROGRAM, "/mod/corelamp.ko", NULL };
static const char *const help[] = { PROGRAM, "--help", NULL };

static const struct start_case full_cases[] = {
	{ .name = "start-node-missing-loads-and-creates",
	  .setup = setup_missing, .argv = by_default, .envp = bare,
	  .message = "/dev/corelamp ready (character 247:0, mode 0666)",
	  .node = LAMP_NODE, .mode = 0666, .loaded = 1,
	  .check = only_node_in_dev },
	{ .name = "start-again-mends-mode-and-group-by-a-new-node",
	  .setup = setup_right, .argv = named_ko, .envp = in_group,
	  .message = "module already loaded",
	  .node = LAMP_NODE, .mode = 0666, .gid = GROUP_GID, .loaded = 1,
	  .check = replaced },
	{ .name = "start-mode-and-group-from-environment",
	  .setup = keep, .argv = named_ko, .envp = mode_gid,
	  .message = "mode 0660, group 77",
	  .node = LAMP_NODE, .mode = 0660, .gid = 77, .loaded = 1,
	  .check = replaced },
	{ .name = "start-again-keeps-a-right-node",
	  .setup = keep, .argv = named_ko, .envp = mode_gid,
	  .message = "mode 0660, group 77",
	  .node = LAMP_NODE, .mode = 0660, .gid = 77, .loaded = 1,
	  .check = same_inode },
	{ .name = "start-takes-the-node-from-an-earlier-owner",
	  .setup = setup_foreign_owner, .argv = named_ko, .envp = mode_gid,
	  .message = "mode 0660, group 77",
	  .node = LAMP_NODE, .mode = 0660, .gid = 77, .loaded = 1,
	  .check = replaced },
	{ .name = "start-logs-despite-leftover-kmsg-nodes",
	  .setup = setup_leftover_kmsg, .argv = named_ko, .envp = bare,
	  .message = "/dev/corelamp ready (character 247:0, mode 0666)",
	  .node = LAMP_NODE, .mode = 0666, .loaded = 1,
	  .check = leftover_kept_out },
	{ .name = "start-two-at-once-both-succeed",
	  .setup = setup_empty, .argv = named_ko, .envp = bare,
	  .message = "/dev/corelamp ready",
	  .node = LAMP_NODE, .mode = 0666, .loaded = 1,
	  .check = two_at_once },
	{ .name = "start-removes-only-nodes-of-runs-that-are-gone",
	  .setup = setup_leftovers, .argv = named_ko, .envp = bare,
	  .message = "left by a run that was killed",
	  .node = LAMP_NODE, .mode = 0666, .loaded = 1,
	  .check = only_the_dead_runs_nodes_removed },
	{ .name = "start-killed-on-its-way-leaves-nothing-openable",
	  .setup = setup_killed_runs, .argv = named_ko, .envp = mode_gid,
	  .message = "mode 0660, group 77",
	  .node = LAMP_NODE, .mode = 0660, .gid = 77, .loaded = 1,
	  .check = killed_runs_left_nothing },
	{ .name = "start-refuses-wrong-node",
	  .setup = setup_wrong_node, .argv = named_ko, .envp = bare,
	  .status = 1,
	  .message = "/dev/corelamp exists but is not character device 247:0",
	  .node = KEPT, .loaded = 1, .check = untouched },
	{ .name = "start-refuses-symlink",
	  .setup = setup_symlink, .argv = named_ko, .envp = bare, .status = 1,
	  .message = "/dev/corelamp is a symbolic link",
	  .node = KEPT, .loaded = 1, .check = link_and_target_untouched },
	{ .name = "start-refuses-bad-mode",
	  .setup = setup_empty, .argv = named_ko, .envp = bad_mode,
	  .status = 1,
	  .message = "CORELAMP_MODE 'rw-rw-rw-' is not an octal mode",
	  .node = NO_NODE, .loaded = 1 },
	{ .name = "start-refuses-setuid-mode",
	  .setup = setup_empty, .argv = named_ko, .envp = setuid_mode,
	  .status = 1, .message = "CORELAMP_MODE '4755' is above 0777",
	  .node = NO_NODE, .loaded = 1 },
	{ .name = "start-refuses-sticky-mode",
	  .argv = named_ko, .envp = sticky_mode, .status = 1,
	  .message = "CORELAMP_MODE '1666' is above 0777",
	  .node = NO_NODE, .loaded = 1 },
	{ .name = "start-help",
	  .argv = help, .envp = bare, .message = "usage: corelamp-start "
	  "[corelamp.ko]", .node = NO_NODE, .loaded = 1, .unlogged = 1 },
	{ .name = "start-refuses-unknown-group",
	  .argv = named_ko, .envp = no_group, .status = 1,
	  .message = "unknown group 'nosuch'", .node = NO_NODE, .loaded = 1 },
	/* /dev/kmsg is root's alone. */
	{ .name = "start-needs-root",
	  .argv = named_ko, .envp = bare, .uid = 1000, .status = 1,
	  .message = "needs root", .node = NO_NODE, .loaded = 1,
	  .unlogged = 1 },
	{ .name = "start-no-module-file",
	  .setup = setup_unloaded, .argv = missing_ko, .envp = bare,
	  .status = 1, .message = "no module file at /nonexistent.ko",
	  .node = NO_NODE },
	{ .name = "start-refuses-group-writable-module",
	  .setup = setup_ko_group_writable, .argv = copied_ko, .envp = bare,
	  .status = 1, .message = "the module file /mod/corelamp.ko is "
	  "writable by its group (mode 0664): refused", .node = NO_NODE },
	{ .name = "start-refuses-module-not-roots",
	  .setup = setup_ko_not_roots, .argv = copied_ko, .envp = bare,
	  .status = 1, .message = "the module file /mod/corelamp.ko belongs "
	  "to uid 1000, not root: refused", .node = NO_NODE },
	{ .name = "start-refuses-module-in-open-directory",
	  .setup = setup_ko_dir_open, .argv = copied_ko, .envp = bare,
	  .status = 1, .message = "the module's directory /mod is writable "
	  "by others (mode 0777): refused", .node = NO_NODE },
	{ .name = "start-loads-a-module-only-root-may-change",
	  .setup = setup_ko_root_only, .argv = copied_ko, .envp = bare,
	  .message = "module loaded from /mod/corelamp.ko",
	  .node = LAMP_NODE, .mode = 0666, .loaded = 1 },
	{ .name = "start-block-247-not-blamed",
	  .setup = setup_block_247, .argv = not_a_ko, .envp = bare,
	  .status = 1,
	  .message = "cannot load /etc/group: Exec format error",
	  .not_message = "blkfake", .node = NO_NODE,
	  .check = unmount_devices },
};

static const struct start_case stock_cases[] = {
	{ .name = "start-names-driver-holding-247",
	  .setup = setup_missing, .argv = named_ko, .envp = bare, .status = 1,
	  .message = "cannot load /corelamp.ko: major 247 already belongs to '",
	  .not_message = "CORE LAMP", .node = NO_NODE, .check = holder_named },
};

static void run_case(const struct start_case *c)
{
	const char *why = NULL, *extra = NULL;
	struct stat st;
	int status, r;

	if (c->setup)
		c->setup();
	klogctl(KLOG_CLEAR, NULL, 0);
	status = run(c->argv, c->envp, c->uid);
	if (c->check)
		extra = c->check();
	r = lstat(NODE, &st);

	if (status != c->status)
		why = "exit status";
	else if (!strstr(output, c->message))
		why = "message";
	else if (c->not_message && strstr(output, c->not_message))
		why = "message names the wrong thing";
	else if (c->node == NO_NODE && r == 0)
		why = "a node was made";
	else if (c->node == LAMP_NODE &&
		 (r || !S_ISCHR(st.st_mode) || st.st_rdev != makedev(247, 0) ||
		  (st.st_mode & 07777) != c->mode || st.st_gid != c->gid))
		why = "node not character 247:0 with the mode and group asked";
	else if (module_loaded() != c->loaded)
		why = c->loaded ? "module not loaded" : "module loaded";
	else if (extra)
		why = extra;
	else if (!c->unlogged)
		why = check_klog(c->status != 0);
	vmt_result(!why, c->name, "%s; exit %d, said: %s", why, status, output);
}

/* The world holds nothing a shell script could use. */
static void check_bare(void)
{
	static const char *const tools[] = {
		"/bin/sh", "/bin/busybox", "/sbin/insmod", "/bin/mknod",
		"/system/bin/sh", "/system/bin/toolbox", "/usr/bin/env",
	};
	unsigned int i;

	for (i = 0; i < sizeof(tools) / sizeof(tools[0]); i++)
		if (access(tools[i], F_OK) == 0)
			break;
	vmt_result(i == sizeof(tools) / sizeof(tools[0]), "start-no-shell-tools",
	       "%s is there", tools[i < sizeof(tools) / sizeof(tools[0]) ?
				    i : 0]);
}

int main(int argc, char **argv)
{
	const struct start_case *cases;
	unsigned int i, n;

	if (argc == 2 && !strcmp(argv[1], "full")) {
		cases = full_cases;
		n = sizeof(full_cases) / sizeof(full_cases[0]);
	} else if (argc == 2 && !strcmp(argv[1], "stock")) {
		cases = stock_cases;
		n = sizeof(stock_cases) / sizeof(stock_cases[0]);
	} else {
		fprintf(stderr, "usage: starttest stock|full\n");
		return 2;
	}
	check_bare();
	for (i = 0; i < n; i++)
		run_case(&cases[i]);
	unload();
	/* Failures are on the console; the status only tells a crash. */
	return 0;
}
