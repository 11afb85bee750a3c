"""The one credential rule, through both of its doors: the fields a response model leaves
out of answers (``credential_fields``) and the "key=value" pairs a log line masks. Each
name is checked in both directions: a credential hidden, anything else served."""

import pytest
from pydantic import create_model

from varnolt_core.logger.logging_ import _masked_text
from varnolt_core.tools.select_composer import credential_fields

CREDENTIALS = [
    # parts found with the separators left out
    "password", "pass_word", "PGPASSWORD", "passwd", "passphrase", "passcode", "user_passcode", "pwd",
    "credential", "credentials", "api_key", "apiKey", "private_key", "secretkey", "recovery_codes",
    "recoveryCode", "auth_code", "oauth_code",
    # "token" as a word or a word's end
    "token", "token_hash", "accessToken", "refresh_token", "csrftoken", "token_type", "token_jwt_expire_minutes",
    # "secret" as a word or a word's end
    "secret", "client_secret", "secretKey", "secrets", "jwtSecret", "appsecret", "secret_answer",
    # whole short words
    "pw", "pw_hash", "hashed_pw", "pwHash", "otp", "totp_seed", "pwd_salt", "seeds",
    # a last word "key" after a kind of secret key
    "access_key", "signing_key", "encryption_key", "hmac_key", "HMACKey", "master_key", "session_key",
    "privateKey", "signingKey",
    # last words
    "db_pass", "basic_auth", "Authorization",
]

SERVED = [
    # token counters
    "tokens_used", "max_tokens", "token_count", "input_token_count", "prompt_tokens", "token_usage",
    "token_limit", "tokenizer",
    # "secret" only at the start of another word
    "secretary", "secretary_id", "secretion",
    # "key" not after a kind of secret key, or not the last word
    "key", "sort_key", "primary_key", "foreign_key", "monkey", "access_key_id", "signing_key_version", "keyword",
    # near misses of the other words
    "passenger", "pwm", "power", "seeded_at", "saltwater", "author", "auth_plugin", "rebuild_auth_rule",
    "recovery_email", "codec", "access_level", "user_name",
]


def hidden(names):
    model = create_model("Names", **{name: (str, "") for name in names})
    return credential_fields(model)


def test_the_tables_do_not_overlap():
    assert not set(CREDENTIALS) & set(SERVED)


@pytest.mark.parametrize("name", CREDENTIALS)
def test_a_credential_is_hidden_and_masked(name):
    assert hidden(["id", name]) == [name]
    assert _masked_text(f"a=1 {name}=v-9") == f"a=1 {name}=***"


@pytest.mark.parametrize("name", SERVED)
def test_other_names_are_served_and_logged(name):
    assert hidden(["id", name]) == []
    assert _masked_text(f"a=1 {name}=v-9") == f"a=1 {name}=v-9"


def test_all_at_once_keeps_the_declared_order():
    names = [name for pair in zip(SERVED, CREDENTIALS) for name in pair]
    assert hidden(names) == [name for name in names if name in CREDENTIALS]
