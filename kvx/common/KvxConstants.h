#pragma once
// Text constants that the agent modules share with the management server.

#include <string>

namespace KvxConst {

// The account under which the management server works on a host.
extern const std::string ServiceAccount;
// The agent's namespace on the host's reverse proxy.
extern const std::string AgentServiceNamespace;
// The directory at a datastore's root that holds the agents' files.
extern const std::string HaDirName;
extern const std::string ClusterDirPrefix;
extern const std::string SystemPoolPath;
extern const std::string AgentPoolPath;
extern const std::string BadOptionMessageKey;
extern const std::string BadOptionArgKey;
extern const std::string MaxFtVmsPerHostOption;
extern const std::string MaxFtVcpusPerHostOption;
extern const std::string EmbeddedProductLine;

// "/etc/tolvex/" until early initialisation sets the agent's directory; a
// non-empty value always ends in '/'. Readers take a copy.
std::string GetConfigDir();
void SetConfigDir(const std::string& directory);
// The configuration directory followed by name.
std::string GetConfigPath(const std::string& name);

}  // namespace KvxConst
