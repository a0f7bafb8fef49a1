; The answer clients get for a blocked name: the zone rpzgen writes makes every listed name
; a CNAME to blocked.DOMAIN (DOMAIN of /etc/default/rpzgen; rename the zone and this file
; with it). 0.0.0.0 and :: make a client's connection fail at once; an address of a web
; server saying why the name is blocked will do as well.
$TTL 1h
@	IN	SOA	localhost. hostmaster.localhost. ( 1 1h 15m 1w 1h )
	IN	NS	localhost.
	IN	A	0.0.0.0
	IN	AAAA	::
