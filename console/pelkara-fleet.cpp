// pelkara-fleet: many listening equipment simulators from one template section, supervised together
// (ZQSFleet.h).
#include "ZQSFleet.h"

int main(int argc, char** argv) {
    return FleetMain(argc, argv);
}
