// tethra.cgi: the daemon's settings page. One executable serves three
// resources and picks the one named by the base name it was invoked by.

#include <getopt.h>
#include <libgen.h>
#include <locale.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cgi.h"
#include "cgilog.h"

namespace {

struct main_resource_t {
    const char* name;
    int (*handler)(void);
};

// Sorted by name at start-up, then searched by bisection.
main_resource_t main_resource_table[] = {
    {"index.cgi", cgi_index},
    {"manifest.appcache.cgi", cgi_manifest_appcache},
    {"set.cgi", cgi_set},
};

// A request asked to stop gets this long to finish.
const unsigned MAIN_STOP_GRACE_SECONDS = 5;
// The stop signal that ends the process at once.
const int MAIN_STOP_SIGNALS_TO_END = 3;

// Written only by option parsing and the signal handler.
volatile sig_atomic_t main_nohup = 0;
volatile sig_atomic_t main_stop_count = 0;

const struct option MAIN_LONG_OPTIONS[] = {
    {"nohup", no_argument, NULL, 'n'},
    {"version", no_argument, NULL, 'v'},
    {NULL, 0, NULL, 0},
};

void main_request_stop(void) {
    main_stop_count = static_cast<uint8_t>(main_stop_count + 1);
    if (main_stop_count == 1) {
        alarm(MAIN_STOP_GRACE_SECONDS);
    } else if (main_stop_count == MAIN_STOP_SIGNALS_TO_END) {
        _exit(1);
    }
}

void main_on_signal(int sig) {
    switch (sig) {
        case SIGHUP:
            if (!main_nohup) {
                main_request_stop();
            }
            break;
        case SIGINT:
        case SIGTERM:
            main_request_stop();
            break;
        case SIGALRM:
            if (main_stop_count != 0) {
                _exit(1);
            }
            break;
        case SIGUSR1:
        case SIGUSR2:
        case SIGPIPE:
            // Ignored: a write to a closed pipe then fails instead of killing us.
            break;
        default:
            log_report(LOG_LEVEL_ERR, LOG_CATEGORY_PROCESS, "Recevied an unexpected signal %d.\n",
                       sig);
            break;
    }
}

// 0 to go on, -1 to stop. Parsing goes on after an error, so every text an
// option asks for is written.
int main_parse_options(int argc, char* argv[]) {
    int result = 0;
    int option;
    while ((option = getopt_long(argc, argv, ":nvW;", MAIN_LONG_OPTIONS, NULL)) != -1) {
        switch (option) {
            case 'n':
                printf("Ignore the hang-up signal.");
                main_nohup = 1;
                break;
            case 'v':
                printf("%s\n", CGI_VERSION_STRING);
                result = -1;
                break;
            default:
                // An unknown option ('?') or a missing argument (':'): silently.
                result = -1;
                break;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "non-option ARGV-elements: ");
        while (optind < argc) {
            fprintf(stderr, "%s ", argv[optind++]);
        }
        result = -1;
    }
    return result;
}

}  // namespace

int main_dispatch_compare_resource_names(const void* criteria, const void* entry) {
    if (LOG_PRECONDITION_FAILS((NULL != criteria) && (NULL != entry))) {
        return -1;
    }
    return strcmp(static_cast<const main_resource_t*>(criteria)->name,
                  static_cast<const main_resource_t*>(entry)->name);
}

int main_dispatch_by_resource_name(const char* resource) {
    if (LOG_PRECONDITION_FAILS(NULL != resource)) {
        return -1;
    }
    const main_resource_t key = {resource, NULL};
    const void* found = bsearch(&key, main_resource_table, ARRAY_SIZE(main_resource_table),
                                sizeof(main_resource_t), main_dispatch_compare_resource_names);
    if (!found) {
        return -1;
    }
    const main_resource_t* row = static_cast<const main_resource_t*>(found);
    if (row->handler) {
        // Nobody uses the handler's result: it has written its response.
        row->handler();
    }
    return 0;
}

int main(int argc, char* argv[]) {
    int status = 1;
    log_open();
    if (!setlocale(LC_CTYPE, "")) {
        log_report(LOG_LEVEL_ERR, LOG_CATEGORY_PROCESS, "%s\n",
                   "Locale not specified. Check LANG, LC_CTYPE, LC_ALL.");
    } else if (main_parse_options(argc, argv) == 0) {
        const int signals[] = {SIGALRM, SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGUSR1, SIGUSR2};
        for (int sig : signals) {
            signal(sig, main_on_signal);
        }
        // POSIX basename may change its argument.
        char* invokedAs = strdup(argc > 0 && argv[0] ? argv[0] : "");
        qsort(main_resource_table, ARRAY_SIZE(main_resource_table), sizeof(main_resource_t),
              main_dispatch_compare_resource_names);
        main_dispatch_by_resource_name(invokedAs ? basename(invokedAs) : NULL);
        free(invokedAs);
        status = 0;
    }
    log_close();
    return status;
}
