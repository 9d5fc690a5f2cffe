#include <quarn/debug/ReportWriter.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

namespace {

TEST(ReportWriterPrimitives, Placeholder) { SUCCEED(); }

}  // namespace
