// A real S3 server for the object-storage tests: @20minutes/s3rver on a loopback port chosen
// by the kernel, accepting exactly one key pair and checking every request's signature.
// Usage: node s3_server.js <data directory> <access key> <secret key>
// Prints "port <n>" once listening; stops when its standard input closes.
'use strict'
const path = require('node:path')
const modules = path.join(__dirname, '..', 'node', 'node_modules')
const S3rver = require(path.join(modules, '@20minutes', 's3rver'))
const AWSAccount = require(path.join(modules, '@20minutes', 's3rver', 'lib', 'models', 'account'))

const [directory, accessKey, secretKey] = process.argv.slice(2)
if (!directory || !accessKey || !secretKey) {
  console.error('usage: s3_server.js <directory> <access key> <secret key>')
  process.exit(2)
}
// Only the configured pair is valid: the built-in dummy key must not let anything through.
AWSAccount.DUMMY_ACCOUNT.revokeAccessKey('S3RVER')
AWSAccount.DUMMY_ACCOUNT.createKeyPair(accessKey, secretKey)

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory,
  vhostBuckets: false,
})
server.run().then(
  (address) => {
    process.stdout.write(`port ${address.port}\n`)
    process.stdin.resume()
    process.stdin.on('end', () => process.exit(0))
  },
  (err) => {
    console.error(`s3 server: ${err.message}`)
    process.exit(1)
  }
)
