/* Breadth-first search from one corner of an n by n grid with pseudo-random
   walls (3 cells in 10): a queue array of cell numbers, neighbours found by
   c % n and c / n; the cells reached and the distance to the far corner. */
#include <stdio.h>
#include <stdlib.h>

static long long visit(long long next, int d, const unsigned char* wall, int* dist,
                       int* queue, long long tail) {
    if (wall[next] == 0 && dist[next] < 0) {
        dist[next] = d;
        queue[tail] = (int)next;
        return tail + 1;
    }
    return tail;
}

static long long bfs(long long n, const unsigned char* wall, int* dist, int* queue) {
    long long head = 0, tail = 1;
    queue[0] = 0;
    dist[0] = 0;
    while (head < tail) {
        long long c = queue[head];
        head++;
        long long x = c % n;
        long long y = c / n;
        int d = dist[c] + 1;
        if (x > 0) tail = visit(c - 1, d, wall, dist, queue, tail);
        if (x < n - 1) tail = visit(c + 1, d, wall, dist, queue, tail);
        if (y > 0) tail = visit(c - n, d, wall, dist, queue, tail);
        if (y < n - 1) tail = visit(c + n, d, wall, dist, queue, tail);
    }
    return tail;
}

int main(int argc, char** argv) {
    (void)argc;
    long long n = atoll(argv[1]);
    long long cells = n * n;
    unsigned char* wall = malloc((size_t)cells);
    int* dist = malloc((size_t)cells * 4);
    int* queue = malloc((size_t)cells * 4);
    long long seed = 2024;
    for (long long c = 0; c < cells; c++) {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        long long r = (seed >> 16) % 10;
        wall[c] = 0;
        if (r < 3) wall[c] = 1;
        dist[c] = -1;
    }
    wall[0] = 0;
    wall[cells - 1] = 0;
    printf("%lld\n", bfs(n, wall, dist, queue));
    printf("%lld\n", (long long)dist[cells - 1]);
    free(wall);
    free(dist);
    free(queue);
    return 0;
}
