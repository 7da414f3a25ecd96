#!/usr/bin/python3
"""Signs ID tokens with PyJWT for the verifier's tests and prints them with the key set.

Prints {"jwks": {...}, "tokens": {name: token}, "now": seconds}.
"""
import json
import time

import jwt
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from jwt.algorithms import ECAlgorithm, RSAAlgorithm

now = int(time.time())
rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
ec_key = ec.generate_private_key(ec.SECP256R1())
# A key whose x coordinate begins with a zero byte: some JWK writers (this PyJWT among
# them) drop leading zero bytes, so its "x" decodes to fewer than 32 bytes.
short_key = ec.generate_private_key(ec.SECP256R1())
while short_key.public_key().public_numbers().x >= 1 << 248:
    short_key = ec.generate_private_key(ec.SECP256R1())
other_rsa = rsa.generate_private_key(public_exponent=65537, key_size=2048)


def jwk(key, kid, alg):
    pub = json.loads((RSAAlgorithm if alg[0] in "RP" else ECAlgorithm).to_jwk(key.public_key()))
    pub.update(kid=kid, use="sig")
    return pub


claims = {"iss": "https://idp.test", "aud": ["lantix", "other"], "sub": "u1", "iat": now, "exp": now + 300,
          "nonce": "n1"}
tokens = {
    "rs256": jwt.encode(claims, rsa_key, "RS256", headers={"kid": "r1"}),
    "ps256": jwt.encode(claims, rsa_key, "PS256", headers={"kid": "r1"}),
    "es256": jwt.encode(claims, ec_key, "ES256", headers={"kid": "e1"}),
    "es256_short_x": jwt.encode(claims, short_key, "ES256", headers={"kid": "e2"}),
    "unknown_kid": jwt.encode(claims, rsa_key, "RS256", headers={"kid": "r9"}),
    "wrong_key": jwt.encode(claims, other_rsa, "RS256", headers={"kid": "r1"}),
    "hs256": jwt.encode(claims, "secret", "HS256", headers={"kid": "r1"}),
    "none": jwt.encode(claims, None, "none", headers={"kid": "r1"}),
    "expired": jwt.encode({**claims, "exp": now - 1}, rsa_key, "RS256", headers={"kid": "r1"}),
    "wrong_aud": jwt.encode({**claims, "aud": "someone"}, rsa_key, "RS256", headers={"kid": "r1"}),
    "wrong_iss": jwt.encode({**claims, "iss": "https://evil.test"}, rsa_key, "RS256", headers={"kid": "r1"}),
    "future_nbf": jwt.encode({**claims, "nbf": now + 3600}, rsa_key, "RS256", headers={"kid": "r1"}),
}
jwks = {"keys": [jwk(rsa_key, "r1", "RS256"), jwk(ec_key, "e1", "ES256"), jwk(short_key, "e2", "ES256"),
                 {"kty": "RSA", "kid": "enc", "use": "enc", "n": "AQAB", "e": "AQAB"}, {"kty": "oct", "k": "c2VjcmV0"}]}
print(json.dumps({"jwks": jwks, "tokens": tokens, "now": now}))
