#include "atlas/storage/row_batch.hpp"

#include <algorithm>

namespace kolma::atlas::storage {

namespace {
// The saving levels off at a few hundred rows; larger chunks only lengthen
// the SQL text and the compiled program.
constexpr std::size_t kRowsPerChunk = 256;
}  // namespace

std::string multi_row_sql(const InsertShape& shape, std::size_t rows) {
  std::string sql;
  sql.reserve(shape.head.size() + rows * (shape.row.size() + 1) + shape.tail.size());
  sql += shape.head;
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ',';
    sql += shape.row;
  }
  sql += shape.tail;
  return sql;
}

std::size_t rows_per_statement(const sqlite::Connection& conn, const InsertShape& shape) {
  const int limit = conn.parameter_limit();
  const std::size_t fit =
      limit > 0 && shape.parameters_per_row > 0 ? static_cast<std::size_t>(limit / shape.parameters_per_row) : 1;
  return std::clamp<std::size_t>(fit, 1, kRowsPerChunk);
}

}  // namespace kolma::atlas::storage
