// The module start table as the program assembles it: every row in its
// place and with its failure rule.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "brix/qel/cluster/datastores/ClusterFileIO.h"
#include "brix/qel/common/AgentContext.h"
#include "brix/qel/daemon/AgentModules.h"
#include "brix/qel/daemon/QelMain.h"

namespace {

using OnFailure = QelModuleRow::OnFailure;
using Rows = std::vector<std::pair<std::string, OnFailure>>;

Rows Of(const std::vector<QelModuleRow>& rows) {
    Rows out;
    for (const QelModuleRow& row : rows) out.emplace_back(row.name, row.onFailure);
    return out;
}

const Rows kFirst{
    {"feature switches", OnFailure::NoResult},  {"access checker", OnFailure::Silent},
    {"SOAP layer", OnFailure::Silent},          {"notifications", OnFailure::Silent},
    {"debug manager", OnFailure::Silent},       {"service object", OnFailure::Silent},
    {"log service manager", OnFailure::Silent}, {"result filter", OnFailure::Silent},
    {"certificate and key", OnFailure::Silent}};
const Rows kRest{
    {"profiler managed object", OnFailure::Silent},
    {"profiling service", OnFailure::Silent},
    {"profile manager", OnFailure::Silent},
    {"event manager", OnFailure::Silent},
    {"inventory", OnFailure::Silent},
    {"cluster manager", OnFailure::Silent},
    {"placement", OnFailure::Silent},
    {"execution", OnFailure::Silent},
    {"policies", OnFailure::Silent},
    {"isolation and host-access monitors", OnFailure::Silent},
    {"SOAP and browser ports", OnFailure::Reported},
    {"host connection", OnFailure::Reported},
    {"cluster manager run", OnFailure::NoResult},
    {"service object run", OnFailure::NoResult},
    {"log service registration", OnFailure::NoResult},
    {"SOAP adapter, access checker and object browser", OnFailure::Reported}};

// The modules that handle work start before the host connection and the
// election can bring any; a module that logs its own failure ends the run
// silently.
TEST(QelAgentModules, TheProgramsTableStartsEveryModuleInItsPlace) {
    QelAgent_AddModuleRows();
    const QelModuleTable table = QelModules_Table();
    EXPECT_EQ(Of(table.first), kFirst);
    EXPECT_TRUE(static_cast<bool>(table.taskSettings));
    EXPECT_EQ(Of(table.rest), kRest);
}

// Two agents of one process, each of a context of its own, get each a whole
// table of their own: every row once, beside the process's table, which
// they leave as it is.
TEST(QelAgentModules, EachAgentsTableIsMadeOfItsOwnContext) {
    QelAgent_AddModuleRows();
    const Rows processRows = Of(QelModules_Table().rest);
    Brix::SteppableScheduler clock;
    QelAgentRows agents[] = {
        QelAgent_Rows(new Brix::AgentContext(
            clock, [] { return int64_t{1}; }, Brix::ProcessFileSystem())),
        QelAgent_Rows(new Brix::AgentContext(
            clock, [] { return int64_t{2}; }, Brix::ProcessFileSystem())),
    };
    for (const QelAgentRows& agent : agents) {
        const QelModuleTable table = QelModules_Table(agent);
        EXPECT_EQ(Of(table.first), kFirst);
        EXPECT_EQ(Of(table.rest), kRest);
    }
    EXPECT_NE(agents[0].context.GetPtr(), agents[1].context.GetPtr());
    EXPECT_EQ(agents[1].context->UtcUs(), 2);
    EXPECT_NE(agents[0].placement.GetPtr(), agents[1].placement.GetPtr());
    EXPECT_EQ(Of(QelModules_Table().rest), processRows);
}

// The file I/O exists before the agent's context is made, so that the
// context the rows are given holds it from the first.
TEST(QelAgentModules, TheFileIoIsMadeBeforeTheAgentsContext) {
    Brix::RegisterProcessFileSystem(nullptr);
    QelAgent_AddModuleRows();
    ASSERT_NE(Brix::Cluster::ClusterFileIO::GetInstance(), nullptr);
    EXPECT_EQ(Brix::ProcessFileSystem().GetPtr(), Brix::Cluster::ClusterFileIO::GetInstance());
}

}  // namespace
