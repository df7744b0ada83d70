// What both table tests share: the table's methods as test parameters,
// each test named after its method ("library_Method").
#ifndef TESTS_SYSCALLS_EVERY_METHOD_H
#define TESTS_SYSCALLS_EVERY_METHOD_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "method_table.h"

namespace method_table {

// Every method, or only those that return when their node is missing.
inline std::vector<const Method *> methods(bool only_returning_without_node = false)
{
    std::vector<const Method *> out;
    for (const Method &m : all())
        if (!only_returning_without_node ||
            (m.node && m.without_node == WithoutNode::returns))
            out.push_back(&m);
    return out;
}

inline std::string test_name(const ::testing::TestParamInfo<const Method *> &info)
{
    std::string n = name(*info.param);
    for (char &ch : n)
        if (ch == '.')
            ch = '_';
    return n;
}

} // namespace method_table

#endif
