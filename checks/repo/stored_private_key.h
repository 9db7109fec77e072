#pragma once

// The stored private-key text of the private-key check: a serialised key
// record in standard Base64, 1,596 characters ending in one "=", that decode
// to 1,196 bytes: 08 00 (field 1, the key type, 0 for RSA), 12 A7 09 (field 2,
// 1,191 bytes), then the PKCS#1 DER of a 2048-bit RSA private key. Made once
// from a key of kestro_crypto_rsa_generate_keypair whose encoding is 1,191
// bytes long. It is a fixed datum of the checks and secures nothing.

inline constexpr char CHECKS_STORED_PRIVATE_KEY[] =
    "CAASpwkwggSjAgEAAoIBAQDJzTLzPjMubxxDvCjiKN+SrlkHggrUniekm4qo2RlWPi6n6Hh1q6j1"
    "x2SHpoXv8ElAsPKY1xJTLCwL4IyWfTyAXpqqbcGgdw8nDzh7N5LDQMEfMeU2vfNLx5i0RRdHEZx4"
    "T8mA0GeE1rqIhy7EWnKsc07Qro1bt7CQB1TkGM0MFyIjiT2K9gOVkHNs47puINmW/Q+JJlFxJziJ"
    "r3KiDYoGn296rNwHXXa+4AMzxiogSFtEs8sq47wiEEzwdu+gxBc1Rb99OXNoMY7XlzmwkODlbUzA"
    "2XCzpYB3j4fQAJ0Pb4DP3E1/ouy3FUUeT+SdvWm1Ub0yhDNpDax7K4dZsdnjAgMBAAECggEAFf4g"
    "AbRoqDSBvxFgNJhBwrRE4vWVhUB15Obyq0jQYxQZykDNR/2yRz7jbN6FavXOoJc9iSdUnu3fIFg+"
    "L3RsmzeJjENek8SwnmV2lq8iy9a1yqw0ZSKPGQDNWprLrk90Ca9LBZfbgEr/6eXZqe/gNCfI53iZ"
    "J+1n96UPkmBFkH3ktru0g/7iMiE0zu+OJ9WDS+yl2kIdBnAW9lf4cUMdXwLa2PD/NxTGabE+WXeG"
    "k3kJnwNW3Rdfynq3D7vyu40dcm2hzEHr3pmzanyc84iW6dlG4bRydgIvNWrc6I5ZhGzHuelJkyOF"
    "28TuNZIkMaQX3jS4lV0cjnvdpXiLlMD1eQKBgQDkReuvpia0BzytMc6V/Z3LPVU20qiDQhJ+6fEa"
    "sxeT4WBE3rWBl9Hn+w9s9xMTGpJgBTLCNYQhqtxrquKitkjg4j7WwGpBUXoQVUqvZEsqLyLrBH95"
    "atbpSuF8RKbDNGuFqrsCape290JDTQMpn1de/3bNRaO25Od96nEwSjjjNwKBgQDiUCdJ4A1lMUb+"
    "INUvEiBULgySgzCdNw7L9bt+5eJzziQcPl/vurs8DBkJBwwxc0ifSTgEGrN0mOBoMPUeWbTY4xNf"
    "z4qNbtJHrMucTDF1ZB7Xt+g4KsiY1mqBguUStcOvln/yvR5KUAC4G28BIjUAuTQMrhRgnwo1QX8y"
    "qFJstQKBgQCV6rnD7OnkOBCIanqTlTGphclOLQGQ2rbM9RVshIwKieywrlckGjI4GXFjDc1QMZZK"
    "S3+vfngdqFoEuAEJ/Y9VaiD85vehmEIDMhDPqZ2Xwcc79ANIGXu1UYFPHMMs1mN7MMqK5rhm6HJz"
    "QsO99TDrafl7DK5dcm36Cxt1LHm59wKBgBWdGBN7HWxjp2cP1axYK9Q+TZ8UfmkVYAlkn5J/+/+Z"
    "WWOFJX5stAMJGL7++FAktXPY90uVDTx+eTgaLN7ILHhmP2xwEshtJBIKU6vKrxKKDFQH0VrD40KN"
    "f8B8ssn1qAm18uRI4YKxX1A19oUCMlOuXGU1nuaXac8qQS6iWrTdAoGABBIFwIYxN2IbVQ5L4SCE"
    "APFarJR1nj0jCL1enttdHTtTh/z2jjCUm08Aag54GPjtyV87RUL9zLbVeBEd2y2Msq83PwV1YKil"
    "/kEPRSdkwx52+k0l9JijxHpwq7pkqCQf6BFuY0lqdmqCbAQcxf+jVK5hnP+G27CJSvM/UVjpsDE=";
