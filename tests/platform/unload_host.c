/* A host that loads the product library, calls it once, unloads it and is
 * then interrupted: the library's signal hooks and its event thread outlive
 * the dlclose, so the process must survive Ctrl+C and then end by the
 * hang-up the library hands back to the default disposition, not by a
 * fault in unmapped code.
 *
 *   unload_host LIBRARY
 *
 * Exits 0 when the host ended by SIGHUP; 1, saying why, otherwise. */
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* Far beyond the few system calls the events take; reached only when the
 * hang-up never ends the process. */
enum { kDeadlineSeconds = 60 };

static int Host(const char* path) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "unload_host: %s\n", dlerror());
        return 2;
    }
    float (*status)(void) = (float (*)(void))dlsym(library, "PCI_Status");
    if (status == NULL) return 2;
    printf("PCI_Status=%.2f\n", (double)status());
    fflush(stdout);
    if (dlclose(library) != 0) return 2;
    alarm(kDeadlineSeconds);
    /* The library's handler takes Ctrl+C with no board open; the hang-up
     * after it runs the handlers and then the default action, in order on
     * the library's event thread. */
    raise(SIGINT);
    raise(SIGHUP);
    for (;;) pause();
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: unload_host LIBRARY\n");
        return 2;
    }
    pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) _exit(Host(argv[1]));
    int status = 0;
    if (waitpid(child, &status, 0) != child) return 2;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) return 0;
    if (WIFSIGNALED(status))
        fprintf(stderr, "unload_host: the host ended by signal %d (%s)\n", WTERMSIG(status),
                strsignal(WTERMSIG(status)));
    else
        fprintf(stderr, "unload_host: the host exited with %d\n", WEXITSTATUS(status));
    return 1;
}
