/* Many small heap blocks: lists of 1,000 nodes of 16 to 48 bytes are built,
   walked and given back, over and over. */
#include <stdio.h>
#include <stdlib.h>

typedef struct Node {
    struct Node* next;
    long long value;
} Node;

int main(int argc, char** argv) {
    (void)argc;
    long long n = atoll(argv[1]);
    long long rounds = n / 1000;
    long long total = 0;
    for (long long r = 1; r <= rounds; r++) {
        Node* head = 0;
        for (long long k = 0; k <= 999; k++) {
            Node* node = calloc(1, (size_t)(16 + (k % 5) * 8));
            node->next = head;
            node->value = k * r % 1009;
            head = node;
        }
        Node* at = head;
        while (at) {
            total += at->value;
            Node* next = at->next;
            free(at);
            at = next;
        }
    }
    printf("%lld\n", total);
    return 0;
}
