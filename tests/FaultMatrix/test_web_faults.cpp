// Web faults at every request of a full sync, for each wrist and pod family
// (see WebFaults.h and FamilySessions.h): the stand-in answers request j of
// the sync with a server error, no answer, or a 200 whose document is of the
// wrong shape or lacks a member; the rules are judged on that sync and the
// next one.

#include "FaultMatrix/FamilySessions.h"

#include <gtest/gtest.h>

namespace tests_FaultMatrix_test_web_faults {
namespace {

TEST(FaultMatrixWebCorvane, EveryRequestFailingKeepsTheRules)
{
    FaultMatrix::webFaultMatrix(FaultMatrix::corvaneFamily());
}

TEST(FaultMatrixWebMirel, EveryRequestFailingKeepsTheRules)
{
    FaultMatrix::webFaultMatrix(FaultMatrix::mirelFamily());
}

TEST(FaultMatrixWebCorvane18, EveryRequestFailingKeepsTheRules)
{
    FaultMatrix::webFaultMatrix(FaultMatrix::corvaneFamily(8));
}

TEST(FaultMatrixWebCorvane15, EveryRequestFailingKeepsTheRules)
{
    FaultMatrix::webFaultMatrix(FaultMatrix::corvaneFamily(5));
}

TEST(FaultMatrixWebVeko, EveryRequestFailingKeepsTheRules)
{
    FaultMatrix::webFaultMatrix(FaultMatrix::vekoFamily());
}

TEST(FaultMatrixWebZaltor, EveryRequestFailingKeepsTheRules)
{
    FaultMatrix::webFaultMatrix(FaultMatrix::zaltorFamily());
}

} // namespace
} // namespace tests_FaultMatrix_test_web_faults
