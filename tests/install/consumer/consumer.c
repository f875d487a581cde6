/* A host that links the installed library rather than loading it: the link
 * status, then a capture of one buffer into the file given. */
#include <stdio.h>
#include <vemostream.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: vemo-consumer OUTPUT\n");
        return 2;
    }
    char args[300];
    snprintf(args, sizeof args, "0 1 200 1 0 %s", argv[1]);
    printf("PCI_Status: %.2f\n", PCI_Status());
    int result = RunStream(args);
    printf("RunStream: %d, TransferringData: %d\n", result, TransferringData());
    return result == 4 ? 0 : 1;
}
