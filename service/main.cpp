#include "service/agent.h"
#include "service/service_unix.h"

int main(int argc, char** argv) {
  qrc::blockShutdownSignals();
  return qrc::RunAgent(std::vector<std::string>(argv + 1, argv + argc), {}, argv + 1);
}
