/* Binary-trees: perfect binary trees of heap nodes, built recursively with
   malloc, walked to count their nodes and given back with free, many small
   trees and a few deep ones. Prints the counts (one line per depth). */
#include <stdio.h>
#include <stdlib.h>

typedef struct Node {
    struct Node* left;
    struct Node* right;
} Node;

static Node* make(long long depth) {
    Node* node = malloc(sizeof(Node));
    if (depth > 0) {
        node->left = make(depth - 1);
        node->right = make(depth - 1);
    } else {
        node->left = 0;
        node->right = 0;
    }
    return node;
}

static long long check(const Node* node) {
    if (!node->left) return 1;
    return 1 + check(node->left) + check(node->right);
}

static void release(Node* node) {
    if (node->left) {
        release(node->left);
        release(node->right);
    }
    free(node);
}

int main(int argc, char** argv) {
    (void)argc;
    long long min_depth = 4;
    long long max_depth = atoll(argv[1]);
    if (max_depth < min_depth + 2) max_depth = min_depth + 2;

    Node* stretch = make(max_depth + 1);
    printf("%lld\n", check(stretch));
    release(stretch);

    Node* long_lived = make(max_depth);
    for (long long depth = min_depth; depth <= max_depth; depth += 2) {
        long long iterations = 1LL << (max_depth - depth + min_depth);
        long long total = 0;
        for (long long i = 0; i < iterations; i++) {
            Node* tree = make(depth);
            total += check(tree);
            release(tree);
        }
        printf("%lld\n", iterations);
        printf("%lld\n", total);
    }
    printf("%lld\n", check(long_lived));
    release(long_lived);
    return 0;
}
