/* The executable of every sample application: it stays running, as a real
 * application does, until it is asked to quit. It prints its arguments so a
 * test can see what a launch forwarded to it. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static volatile sig_atomic_t quit = 0;

static void onSignal(int sig) {
    (void)sig;
    quit = 1;
}

int main(int argc, char** argv) {
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    for (int i = 0; i < argc; ++i) printf("%s%s", i ? " " : "", argv[i]);
    printf("\n");
    fflush(stdout);
    const char* seconds = getenv("MOORWICK_SAMPLE_APP_SECONDS");
    long left = seconds ? atol(seconds) : 600;
    while (!quit && left-- > 0) sleep(1);
    return 0;
}
