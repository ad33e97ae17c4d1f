"""VPC layouts in moto's EC2 for the subnet searches: subnets, gateway
interfaces with public addresses, NAT gateways and route tables.

moto does not know the `describe_network_interfaces` filter
"addresses.association.public-ip" that the spoke search sends;
`moto_network_filters()` teaches it that filter for as long as it is active
(in this process, which is also where a ThreadedMotoServer answers).
"""

import contextlib

from moto.ec2.models.elastic_network_interfaces import NetworkInterface

PUBLIC_IP_FILTER = "addresses.association.public-ip"


@contextlib.contextmanager
def moto_network_filters():
    """moto's network interfaces answer the public-address filter while active."""
    original = NetworkInterface.get_filter_value

    def get_filter_value(self, filter_name, method_name=None):
        if filter_name == PUBLIC_IP_FILTER:
            return self.public_ip
        return original(self, filter_name, method_name)

    NetworkInterface.get_filter_value = get_filter_value
    try:
        yield
    finally:
        NetworkInterface.get_filter_value = original


class VpcLayout:
    """Builds one VPC in an EC2 client (moto in-process or a moto server)."""

    def __init__(self, ec2, cidr="10.20.0.0/16"):
        self.ec2 = ec2
        self.vpc_id = ec2.create_vpc(CidrBlock=cidr)["Vpc"]["VpcId"]

    def subnet(self, cidr, zone="us-east-1a"):
        reply = self.ec2.create_subnet(VpcId=self.vpc_id, CidrBlock=cidr, AvailabilityZone=zone)
        return reply["Subnet"]["SubnetId"]

    def gateway_interface(self, subnet_id, private_ip=None):
        """A network interface with an Elastic IP, as a gateway has (at
        `private_ip` when given); gives (interface id, public address)."""
        request = {"SubnetId": subnet_id}
        if private_ip:
            request["PrivateIpAddress"] = private_ip
        eni = self.ec2.create_network_interface(**request)["NetworkInterface"]
        address = self.ec2.allocate_address(Domain="vpc")
        self.ec2.associate_address(
            AllocationId=address["AllocationId"], NetworkInterfaceId=eni["NetworkInterfaceId"]
        )
        return eni["NetworkInterfaceId"], address["PublicIp"]

    def nat_gateway(self, subnet_id, connectivity="public", tags=None):
        """A NAT gateway (public ones with an Elastic IP); gives its description."""
        request = {"SubnetId": subnet_id, "ConnectivityType": connectivity}
        if connectivity == "public":
            request["AllocationId"] = self.ec2.allocate_address(Domain="vpc")["AllocationId"]
        if tags:
            request["TagSpecifications"] = [
                {
                    "ResourceType": "natgateway",
                    "Tags": [{"Key": key, "Value": value} for key, value in tags.items()],
                }
            ]
        return self.ec2.create_nat_gateway(**request)["NatGateway"]

    def route_table(self, routes=(), subnets=(), main=False):
        """A route table with the routes (each a dict of create_route's target
        keys plus an optional "DestinationCidrBlock") associated with the
        subnets, in order; `main` makes it the VPC's main table too."""
        table_id = self.ec2.create_route_table(VpcId=self.vpc_id)["RouteTable"]["RouteTableId"]
        for n, route in enumerate(routes):
            request = {"DestinationCidrBlock": "10.%d.0.0/16" % (100 + n)}
            request.update(route)
            self.ec2.create_route(RouteTableId=table_id, **request)
        for subnet_id in subnets:
            self.ec2.associate_route_table(RouteTableId=table_id, SubnetId=subnet_id)
        if main:
            self.ec2.replace_route_table_association(
                AssociationId=self.main_association(), RouteTableId=table_id
            )
        return table_id

    def main_association(self):
        tables = self.ec2.describe_route_tables(
            Filters=[{"Name": "vpc-id", "Values": [self.vpc_id]}]
        )["RouteTables"]
        for table in tables:
            for association in table["Associations"]:
                if association.get("Main"):
                    return association["RouteTableAssociationId"]
        raise LookupError("the VPC has no main route table")
