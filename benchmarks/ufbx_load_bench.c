/* Baseline for bench_load.py: load one file with ufbx_load_file, using the
 * same options as brennolex's load() (animation and embedded content
 * skipped, no conversion), and print the wall and CPU time of each run in
 * seconds, one run per line.
 *
 * usage: ufbx_load_bench FILE RUNS
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ufbx.h"

static double clock_seconds(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s FILE RUNS\n", argv[0]);
        return 2;
    }
    int runs = atoi(argv[2]);
    for (int i = 0; i < runs; ++i) {
        ufbx_load_opts opts;
        memset(&opts, 0, sizeof(opts));
        opts.ignore_animation = true;
        opts.ignore_embedded = true;
        ufbx_error error;
        memset(&error, 0, sizeof(error));
        double w0 = clock_seconds(CLOCK_MONOTONIC), c0 = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
        ufbx_scene *scene = ufbx_load_file(argv[1], &opts, &error);
        double w1 = clock_seconds(CLOCK_MONOTONIC), c1 = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
        if (!scene) {
            char buf[512];
            ufbx_format_error(buf, sizeof(buf), &error);
            fprintf(stderr, "%s", buf);
            return 1;
        }
        ufbx_free_scene(scene);
        printf("%.9f %.9f\n", w1 - w0, c1 - c0);
        fflush(stdout);
    }
    return 0;
}
