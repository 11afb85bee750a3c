"""The column kinds of the type sweep (test_type_sweep.py), one table per kind and database.

A kind is (name, SQL type, values, foreign values): values are SQL literals of the type's
own values, edges included; foreign values are what another program may have stored there
that the model's field can't take (a value of another type where the database allows it, a
zero date, NaN ...). Each table is ``s_<name> (id BIGINT PRIMARY KEY, n INTEGER, v <type>)``
with one row per value, then a row holding NULL.
"""

from __future__ import annotations

from typing import NamedTuple


class Kind(NamedTuple):
    name: str
    sql_type: str
    values: tuple
    foreign: tuple = ()


def K(name, sql_type, values, foreign=()):
    return Kind(name, sql_type, tuple(values), tuple(foreign))


POSTGRESQL_SETUP = """
CREATE EXTENSION IF NOT EXISTS citext;
CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy');
CREATE DOMAIN posint AS integer CHECK (VALUE > 0);
"""

POSTGRESQL = [
    # numbers
    K("int2", "smallint", ["-32768", "0", "32767"]),
    K("int4", "integer", ["-2147483648", "7", "2147483647"]),
    K("int8", "bigint", ["-9223372036854775808", "0", "9223372036854775807"]),
    K("numeric", "numeric", ["0", "2.50", "12345678901234567890.1234567891", "-0.000000000000000001"],
      ["'NaN'", "'Infinity'"]),
    K("numeric_10_2", "numeric(10,2)", ["0.00", "0.50", "5.00", "-99999999.99", "99999999.99"]),
    K("float4", "real", ["0", "1.5", "-3.4028235e38", "1e-45", "3.14159274"], ["'NaN'", "'Infinity'"]),
    K("float8", "double precision", ["0", "0.1", "1.7976931348623157e308", "5e-324", "-2.5"],
      ["'NaN'", "'-Infinity'"]),
    K("money", "money", ["0", "10.01", "-1.5", "92233720368547758.07"]),
    K("oid", "oid", ["0", "4294967295"]),
    # texts
    K("varchar", "varchar(20)", ["''", "'x'", "'ümlaut ✓'", "' padded '"]),
    K("bpchar", "char(5)", ["'ab'", "'abcde'"]),
    K("text", "text", ["''", "E'line\\nbreak'", "'quote '' \" \\ end'"]),
    K("qchar", '"char"', ["'a'"]),
    K("name", "name", ["'pg_name'"]),
    K("citext", "citext", ["'Mixed'", "'lower'", "'MIXED'"]),
    K("enum", "mood", ["'sad'", "'happy'"]),
    K("domain", "posint", ["1", "2147483647"]),
    K("bytea", "bytea", ["'\\x00ff80'::bytea", "''::bytea"]),
    K("uuid", "uuid", ["'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", "'00000000-0000-0000-0000-000000000000'"]),
    K("bool", "boolean", ["true", "false"]),
    # dates and times
    K("timestamp", "timestamp", ["'2030-05-05 10:00:00'", "'2030-05-05 10:00:00.123456'", "'0001-01-01 00:00:00'",
                                 "'9999-12-31 23:59:59.999999'"], ["'infinity'", "'-infinity'"]),
    K("timestamp3", "timestamp(3)", ["'2030-05-05 10:00:00.125'"]),
    K("timestamptz", "timestamptz", ["'2030-05-05 10:00:00+00'", "'2030-05-05 12:00:00.5+02'"], ["'infinity'"]),
    K("date", "date", ["'2030-05-05'", "'0001-01-01'", "'9999-12-31'"], ["'infinity'", "'-infinity'"]),
    K("time", "time", ["'00:00'", "'10:11:12.5'", "'23:59:59.999999'"], ["'24:00'"]),
    K("timetz", "timetz", ["'10:11:12+02'", "'23:00+05:30'"]),
    K("interval", "interval", ["'1 year 2 mons 3 days 04:05:06.789'", "'-1 day'", "'0'", "'3 mons'"]),
    # geometry
    K("point", "point", ["'(1,2)'", "'(-1.5,0)'"]),
    K("line", "line", ["'{1,-1,0}'"]),
    K("lseg", "lseg", ["'[(0,0),(1,1)]'"]),
    K("box", "box", ["'(1,1),(0,0)'"]),
    K("path", "path", ["'[(0,0),(1,1),(2,0)]'", "'((0,0),(1,1))'"]),
    K("polygon", "polygon", ["'((0,0),(1,1),(1,0))'"]),
    K("circle", "circle", ["'<(0,0),1>'"]),
    # network, bits, text search, xml
    K("cidr", "cidr", ["'10.0.0.0/8'", "'2001:db8::/32'"]),
    K("inet", "inet", ["'10.0.0.1'", "'10.0.0.1/24'", "'::1'"]),
    K("macaddr", "macaddr", ["'08:00:2b:01:02:03'"]),
    K("macaddr8", "macaddr8", ["'08:00:2b:01:02:03:04:05'"]),
    K("bit", "bit(8)", ["B'10100101'", "B'00000000'"]),
    K("varbit", "varbit(16)", ["B'101'", "B''"]),
    K("tsvector", "tsvector", ["'a b'", "''"]),
    K("tsquery", "tsquery", ["'a & b'", "'!c'"]),
    K("xml", "xml", ["'<a x=\"1\">t</a>'", "'text only'"]),
    K("pg_lsn", "pg_lsn", ["'16/B374D848'"]),
    K("snapshot", "pg_snapshot", ["'10:20:10,14,15'"]),
    # JSON
    K("json", "json", ["'{\"a\": 2.50, \"b\": [1, null]}'", "'12345678901234567890.5'", "'\"s\"'", "'[]'",
                       "'{\"n\": 1e2}'"]),
    K("jsonb", "jsonb", ["'{\"a\": 2.50, \"b\": [1, null]}'", "'12345678901234567890.5'", "'\"s\"'", "'[]'",
                         "'true'"]),
    K("jsonpath", "jsonpath", ["'$.a[*] ? (@ > 1)'"]),
    # ranges
    K("int4range", "int4range", ["'[1,10)'", "'empty'", "'(,5]'"]),
    K("int8range", "int8range", ["'[1,9223372036854775806]'"]),
    K("numrange", "numrange", ["'[1.5,2.50]'"]),
    K("tsrange", "tsrange", ["'[2030-01-01 00:00,2030-01-02 00:00)'"]),
    K("tstzrange", "tstzrange", ["'[2030-01-01 00:00+00,2030-01-02 00:00+00)'"]),
    K("daterange", "daterange", ["'[2030-01-01,2030-02-01)'"]),
    K("int4multirange", "int4multirange", ["'{[1,3),[5,7)}'", "'{}'"]),
    # arrays
    K("int_array", "integer[]", ["'{1,2}'", "'{}'", "'{1,NULL}'"]),
    K("int_array2", "integer[][]", ["'{{1,2},{3,4}}'"]),
    K("text_array", "text[]", ["'{a,\"b c\"}'", "'{}'"]),
    K("inet_array", "inet[]", ["'{10.0.0.1,::1}'"]),
]

MARIADB_SETUP = ""

MARIADB = [
    K("tinyint", "TINYINT", ["-128", "0", "127"]),
    K("tinyint_u", "TINYINT UNSIGNED", ["0", "255"]),
    K("smallint", "SMALLINT", ["-32768", "32767"]),
    K("mediumint", "MEDIUMINT", ["-8388608", "8388607"]),
    K("int", "INT", ["-2147483648", "2147483647"]),
    K("int_u", "INT UNSIGNED", ["4294967295"]),
    K("bigint", "BIGINT", ["-9223372036854775808", "9223372036854775807"]),
    K("bigint_u", "BIGINT UNSIGNED", ["18446744073709551615"]),
    K("bool", "BOOLEAN", ["0", "1"]),
    K("decimal", "DECIMAL(10,2)", ["0.00", "0.50", "5.00", "99999999.99"]),
    K("decimal65", "DECIMAL(65,30)", ["12345678901234567890.123456789012345678"]),
    K("float", "FLOAT", ["0", "1.5", "-3.40282e38", "3.14159274", "0.1"]),
    K("double", "DOUBLE", ["0.1", "1.7976931348623157e308", "5e-324"]),
    K("bit1", "BIT(1)", ["b'1'", "b'0'"]),
    K("bit8", "BIT(8)", ["b'10100101'"]),
    K("bit64", "BIT(64)", ["18446744073709551615"]),
    K("date", "DATE", ["'2030-05-05'", "'1000-01-01'", "'9999-12-31'"], ["'0000-00-00'"]),
    K("datetime", "DATETIME", ["'2030-05-05 10:00:00'"], ["'0000-00-00 00:00:00'"]),
    K("datetime6", "DATETIME(6)", ["'2030-05-05 10:00:00.123456'"]),
    K("timestamp", "TIMESTAMP NULL", ["'2030-05-05 10:00:00'", "'1970-01-01 00:00:01'"], ["'0000-00-00 00:00:00'"]),
    K("time", "TIME", ["'838:59:59'", "'-01:00:00'", "'00:00:00'"]),
    K("time6", "TIME(6)", ["'10:11:12.500000'"]),
    K("year", "YEAR", ["2024", "1901", "2155", "0"]),
    K("char", "CHAR(5)", ["'ab'"]),
    K("varchar", "VARCHAR(20)", ["''", "'ümlaut ✓'"]),
    K("latin1", "VARCHAR(20) CHARACTER SET latin1", ["'café'", "'plain'"]),
    K("binary", "BINARY(4)", ["X'00FF8000'"]),
    K("varbinary", "VARBINARY(8)", ["X'00FF80'", "X''"]),
    K("tinyblob", "TINYBLOB", ["X'00FF80'"]),
    K("blob", "BLOB", ["X'00FF80'", "X''"]),
    K("mediumblob", "MEDIUMBLOB", ["X'01'"]),
    K("longblob", "LONGBLOB", ["X'02'"]),
    K("tinytext", "TINYTEXT", ["'t'"]),
    K("text", "TEXT", ["'line\\nbreak'"]),
    K("mediumtext", "MEDIUMTEXT", ["'m'"]),
    K("longtext", "LONGTEXT", ["'l'"]),
    K("enum", "ENUM('sad','ok','happy')", ["'sad'", "'happy'"]),
    K("set", "SET('red','green','blue')", ["'red,blue'", "''"]),
    K("json", "JSON", ["'{\"a\": 2.50}'", "'12345678901234567890.5'", "'[1, 2]'"]),
    K("uuid", "UUID", ["'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'"]),
    K("inet4", "INET4", ["'10.0.0.1'", "'0.0.0.0'"]),
    K("inet6", "INET6", ["'::1'", "'::ffff:10.0.0.1'"]),
    K("point", "POINT", ["ST_GeomFromText('POINT(1 2)')"]),
    K("geometry", "GEOMETRY", ["ST_GeomFromText('LINESTRING(0 0,1 1)')", "ST_GeomFromText('POINT(0 0)')"]),
]

SQLITE = [
    K("integer", "INTEGER", ["0", "-9223372036854775808", "9223372036854775807"], ["'text'", "1.5"]),
    K("int", "INT", ["7"]),
    K("bigint", "BIGINT", ["-1", "9223372036854775807"]),
    K("smallint", "SMALLINT", ["-32768"]),
    K("tinyint", "TINYINT", ["1"]),
    K("real", "REAL", ["0.1", "1.7976931348623157e308", "-5e-324"], ["'abc'"]),
    K("double", "DOUBLE", ["2.5"]),
    K("float", "FLOAT", ["-0.5"]),
    K("numeric", "NUMERIC", ["0", "2.5", "123456789012"]),
    K("decimal", "DECIMAL(10,2)", ["0", "0.5", "99999999.99"], ["'abc'"]),
    K("numeric_10_2", "NUMERIC(10,2)", ["0.5", "99999999.99"]),
    K("boolean", "BOOLEAN", ["0", "1"]),
    K("text", "TEXT", ["''", "'ümlaut ✓'"], ["12"]),
    K("varchar", "VARCHAR(20)", ["'x'"]),
    K("char", "CHAR(5)", ["'ab'"]),
    K("nvarchar", "NVARCHAR(20)", ["'n'"]),
    K("clob", "CLOB", ["'c'"]),
    K("blob", "BLOB", ["X'00FF80'", "X''"], ["'text in a blob'", "1e20", "0.30000000000000004", "7"]),
    K("date", "DATE", ["'2030-05-05'"], ["'2030-05-05 10:00:00'", "'not a date'"]),
    K("datetime", "DATETIME", ["'2030-05-05 10:00:00'", "'2030-05-05 10:00:00.123456'"],
      ["1700000000", "'2030-05-05T12:00:00+02:00'", "'0000-00-00 00:00:00'"]),
    K("timestamp", "TIMESTAMP", ["'2030-05-05 10:00:00'"], ["'0000-00-00 00:00:00'"]),
    K("time", "TIME", ["'10:11:12'", "'10:11:12.500000'"], ["'25:00'"]),
    K("json", "JSON", ["'{\"a\": 2.50}'", "'[1,2]'"]),
    K("uuid", "UUID", ["'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'"]),
    K("untyped", "", ["1", "'t'", "1.5", "X'00'"]),
]
