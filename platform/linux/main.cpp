// Program entry of the Linux deliverable.
#include "frontend/mainseq.h"

int main(int argc, char **argv)
{
    RunMainSequence(argc, argv);
}
