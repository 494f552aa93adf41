// Random mutation statements over one read part, lowered through both passes and compared with a plain model
// that the generator keeps while it writes the text: which values exist in which order, which of them read
// an alias the statement creates, which read-part aliases the rows must carry and which values need a
// column of their own.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "gql/gql_mutation_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_mutation_testing;

struct ModelValue {
  std::set<std::string> prefix_reads;  // read-part aliases the value reads
  bool reads_created = false;
  bool merge_action = false;
};

struct Model {
  std::string text;
  std::vector<ModelValue> values;  // in plan walk order
  std::set<std::string> row_aliases;
};

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  Model statement() {
    Model m;
    m.text = "MATCH (a)-[r:T]->(b)";
    const int clauses = pick(1, 5);
    for (int i = 0; i < clauses; ++i) {
      switch (pick(0, 3)) {
        case 0: {  // SET on a read-part alias or on a node created earlier
          std::string target = one_of({"a", "b", "r"});
          if (!created_.empty() && pick(0, 3) == 0) target = created_[pick(0, int(created_.size()) - 1)];
          if (target == "a" || target == "b" || target == "r") m.row_aliases.insert(target);
          ModelValue v;
          m.text += " SET " + target + ".x = " + expr(v, {}, 0);
          m.row_aliases.insert(v.prefix_reads.begin(), v.prefix_reads.end());
          m.values.push_back(v);
          break;
        }
        case 1: {  // CREATE reusing a: property values do not add row aliases
          const std::string alias = "c" + std::to_string(counter_++);
          ModelValue key, prop;
          m.text += " CREATE (a)-[:T]->(" + alias + ":L {elementKey: " + expr(key, {}, 0) +
                    ", p: " + expr(prop, {}, 0) + "})";
          m.row_aliases.insert("a");
          m.values.push_back(key);
          m.values.push_back(prop);
          created_.push_back(alias);
          break;
        }
        case 2: {  // MERGE with an action that may read the merged node
          const std::string alias = "m" + std::to_string(counter_++);
          ModelValue key;
          m.text += " MERGE (" + alias + ":L {elementKey: " + expr(key, {}, 0) + "})";
          m.row_aliases.insert(key.prefix_reads.begin(), key.prefix_reads.end());
          m.values.push_back(key);
          created_.push_back(alias);
          if (pick(0, 1) == 1) {
            ModelValue action;
            action.merge_action = true;
            m.text += " ON CREATE SET " + alias + ".x = " + expr(action, created_, 0);
            m.row_aliases.insert(action.prefix_reads.begin(), action.prefix_reads.end());
            m.values.push_back(action);
          }
          break;
        }
        default: {
          const std::string target = one_of({"a", "b", "r"});
          m.text += " REMOVE " + target + ".old";
          m.row_aliases.insert(target);
          break;
        }
      }
    }
    if (pick(0, 1) == 1) {
      const std::string read = one_of({"a", "b", "r"});
      m.text += " RETURN " + read + ".name AS out";
      m.row_aliases.insert(read);
    }
    return m;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string one_of(std::initializer_list<const char*> options) {
    return *(options.begin() + pick(0, int(options.size()) - 1));
  }

  std::string expr(ModelValue& v, const std::vector<std::string>& created, int depth) {
    const int choice = pick(0, depth >= 3 ? 3 : 6);
    switch (choice) {
      case 0:
        return std::to_string(pick(-5, 100));
      case 1:
        return "'s" + std::to_string(pick(0, 9)) + "'";
      case 2:
      case 3: {
        if (!created.empty() && pick(0, 2) == 0) {
          v.reads_created = true;
          return created[pick(0, int(created.size()) - 1)] + ".v";
        }
        const std::string alias = one_of({"a", "b", "r"});
        v.prefix_reads.insert(alias);
        return alias + ".y";
      }
      case 4:
        return expr(v, created, depth + 1) + " + " + expr(v, created, depth + 1);
      case 5:
        return "coalesce(" + expr(v, created, depth + 1) + ", 0)";
      default:
        return "[" + expr(v, created, depth + 1) + ", " + expr(v, created, depth + 1) + "]";
    }
  }

  std::mt19937 rng_;
  std::vector<std::string> created_;
  int counter_ = 0;
};

TEST(GqlMutationRandom, BothPassesAgreeWithTheGeneratorsModel) {
  // A fixed base keeps failures reproducible; each round prints its own seed.
  const std::uint32_t base = 20261213;
  for (std::uint32_t round = 0; round < 300; ++round) {
    const std::uint32_t seed = base + round;
    Generator generator(seed);
    const Model model = generator.statement();
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + model.text);

    auto first = Lower(model.text);
    ASSERT_TRUE(first.has_value()) << first.error().debug_repr();
    ASSERT_EQ(first->ops.size(), first->statement.clauses.size());
    for (std::size_t i = 0; i < first->ops.size(); ++i) {
      EXPECT_EQ(first->ops[i].index(), first->statement.clauses[i].index());
    }
    auto plan = gql_lower_mutation_rows(std::move(*first), {}, {});
    ASSERT_TRUE(plan.has_value()) << plan.error().debug_repr();

    ASSERT_EQ(plan->expressions.size(), model.values.size());
    std::string want_columns;
    for (const auto& alias : model.row_aliases)
      want_columns += (want_columns.empty() ? "" : ",") + ("_gql_mut_id_" + alias);
    for (std::size_t i = 0; i < model.values.size(); ++i) {
      const ModelValue& v = model.values[i];
      EXPECT_EQ(plan->expressions[i].reads_created_alias, v.merge_action && v.reads_created) << "value " << i;
      if (!(v.merge_action && v.reads_created) && !v.prefix_reads.empty()) {
        want_columns += (want_columns.empty() ? "" : ",") + ("_gql_mut_expr_" + std::to_string(i));
      }
    }
    std::string got_columns;
    for (const auto& column : plan->read_prefix->columns) {
      for (const auto& name : gql_mutation_column_names(column)) got_columns += (got_columns.empty() ? "" : ",") + name;
    }
    if (got_columns.empty()) {
      EXPECT_EQ(std::get<GqlProjectItems>(plan->read_prefix->query.return_items).items.front().alias->name,
                "_gql_mut_row");
    }
    EXPECT_EQ(got_columns, want_columns);

    // Every value of the final operations is an index, met in index order.
    std::string indexes = OpsText(plan->ops);
    std::uint64_t next = 0;
    for (std::size_t at = indexes.find('#'); at != std::string::npos; at = indexes.find('#', at + 1)) {
      EXPECT_EQ(std::stoull(indexes.substr(at + 1)), next) << indexes;
      ++next;
    }
    EXPECT_EQ(next, model.values.size()) << indexes;
    if (HasFatalFailure() || HasFailure()) break;
  }
}

}  // namespace
}  // namespace velvaroot
