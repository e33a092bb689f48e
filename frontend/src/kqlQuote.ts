// Quoting of outside text into KQL: string literals and column references. Whatever the text
// holds (quotes, backslashes, line breaks, pipes), it stays one literal or one name.
// Pure functions.

/** A KQL string literal in single quotes with backslash escapes. */
export function kqlStringLiteral(text: string): string {
  return (
    "'" +
    text
      .replace(/\\/g, '\\\\')
      .replace(/'/g, "\\'")
      .replace(/\n/g, '\\n')
      .replace(/\r/g, '\\r')
      .replace(/\t/g, '\\t') +
    "'"
  );
}

/** A column name as KQL accepts it in a query: bare when it is a plain identifier, else ['...']. */
export function kqlColumnReference(name: string): string {
  if (/^[A-Za-z_][A-Za-z0-9_]*$/.test(name)) {
    return name;
  }
  return '[' + kqlStringLiteral(name) + ']';
}
